;;; try.el --- Play the test pattern with this tree's package and module  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded by scripts/play and `ninja -C build run':
;;   VOPA_VIDEO_MPV_MODULE=build/vopa-video-mpv.so emacs -Q -L lisp -l scripts/try.el
;; Every file of the package is byte-compiled into the build tree first
;; (the half-block path is too slow interpreted), then the test pattern
;; plays in the only window.

;;; Code:

(require 'bytecomp)
(require 'cl-lib)

(let* ((top (file-name-directory (directory-file-name
                                  (file-name-directory (or load-file-name buffer-file-name)))))
       (module (or (getenv "VOPA_VIDEO_MPV_MODULE")
                   (expand-file-name "build/vopa-video-mpv.so" top)))
       (compiled-dir (expand-file-name "lisp" (file-name-directory module)))
       ;; The integrations load with Org and EMMS, as in a user's Emacs.
       (sources (cl-remove-if (lambda (file) (string-match-p "-\\(?:org\\|emms\\)\\.el\\'" file))
                              (directory-files (expand-file-name "lisp" top) t
                                               "\\`vopa-video-mpv.*\\.el\\'")))
       (compiled (lambda (source)
                   (expand-file-name (concat (file-name-base source) ".elc") compiled-dir))))
  (make-directory compiled-dir t)
  ;; One file changed, all are compiled again: each file's compiled code
  ;; holds the others' structure accessors and macros, inlined.
  (when (cl-some (lambda (source) (file-newer-than-file-p source (funcall compiled source)))
                 sources)
    (dolist (source sources)
      (let ((byte-compile-dest-file-function compiled))
        (byte-compile-file source))))
  ;; The compiled files take the place of any source that compiling or the
  ;; main file's requires loaded, the main one first.
  (let ((main (expand-file-name "lisp/vopa-video-mpv.el" top)))
    (dolist (source (cons main (delete main sources)))
      (load (funcall compiled source) nil t)))
  (setq vopa-video-mpv-module-file module
        inhibit-startup-screen t)
  (vopa-video-mpv-play)
  (delete-other-windows))

;;; try.el ends here
