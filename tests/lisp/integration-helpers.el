;;; integration-helpers.el --- Helpers for the Org and EMMS suites  -*- lexical-binding: t; -*-

;;; Commentary:
;; Compiles the package's files as users run them, makes small media files
;; with ffmpeg, and points the package at the module under test.

;;; Code:

(require 'vopa-test-helpers)
(require 'bytecomp)

(defvar integration-scratch (make-temp-file "vopa-integration-test-" t)
  "Directory for compiled files and generated media, removed at exit.")
(add-hook 'kill-emacs-hook (lambda () (delete-directory integration-scratch t)))

(defun integration-compile (name)
  "Compile and load the package, and compile its integration NAME (no .el).
All go to the scratch directory, which comes first on `load-path'."
  (vopa-test-load-package integration-scratch)
  (add-to-list 'load-path integration-scratch)
  (let ((byte-compile-dest-file-function
         (lambda (_) (expand-file-name (concat name ".elc") integration-scratch))))
    (unless (byte-compile-file (expand-file-name (concat "lisp/" name ".el") vopa-test-source-dir))
      (error "%s does not compile" name))))

(defun integration-load-path ()
  "The `load-path' entries that a fresh Emacs needs to load the compiled package."
  (list integration-scratch (expand-file-name "lisp" vopa-test-source-dir)))

(defun integration-ffmpeg (name &rest args)
  "Make the media file NAME in the scratch directory with ffmpeg ARGS; return it.
ffmpeg runs outside any sanitizer preload."
  (let ((file (expand-file-name name integration-scratch))
        (process-environment (cons "LD_PRELOAD" process-environment)))
    (with-temp-buffer
      (let ((status (apply #'call-process "ffmpeg" nil t nil
                           (append '("-loglevel" "error" "-y") args (list file)))))
        (unless (eq status 0)
          (error "ffmpeg failed (%s): %s" status (buffer-string)))))
    file))

(defun integration-video (name seconds)
  "A small video file NAME, SECONDS long, of key frames only (seeks land where asked)."
  (integration-ffmpeg name "-f" "lavfi" "-i" (format "testsrc2=size=64x48:rate=10:d=%s" seconds)
                      "-c:v" "mpeg4" "-g" "1"))

(defun integration-audio (name seconds)
  "A small audio file NAME, SECONDS long."
  (integration-ffmpeg name "-f" "lavfi"
                      "-i" (format "sine=frequency=440:duration=%s:sample_rate=8000" seconds)))

(defun integration-position (session)
  "Playback position of SESSION's player, or nil."
  (vopa-video-mpv--get session "time-pos" 'float))

(provide 'integration-helpers)
;;; integration-helpers.el ends here
