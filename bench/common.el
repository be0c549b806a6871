;;; common.el --- What the Lisp benchmarks share  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded by the benchmarks that run in an Emacs of their own (memory.el,
;; teardown.el, loading-keys.el, leaving-keys.el, reload-load.el):
;; printing, a test video, the module, and running in a graphical Emacs
;; once its frame is up.

;;; Code:

(defvar vopa-video-mpv-module-file)

(defconst vopa-bench-top
  (file-name-directory (directory-file-name (file-name-directory load-file-name)))
  "Top of the source tree.")

;; In a graphical Emacs `message' reaches only the echo area.
(defun vopa-bench-say (format-string &rest args)
  "Print FORMAT-STRING with ARGS on a line of standard error."
  (let ((line (apply #'format format-string args)))
    (if noninteractive
        (message "%s" line)
      (princ (concat line "\n") #'external-debugging-output))))

(defun vopa-bench-make-video (dir width height seconds)
  "Make a WIDTH x HEIGHT H.264 file with sound of SECONDS in DIR.
Return its name."
  (let ((file (expand-file-name (format "%dp.mp4" height) dir))
        (duration (number-to-string seconds)))
    (unless (eq 0 (call-process "ffmpeg" nil nil nil "-loglevel" "error" "-y"
                                "-f" "lavfi" "-i" (format "testsrc2=size=%dx%d:rate=30:d=%s"
                                                          width height duration)
                                "-f" "lavfi" "-i" (concat "sine=frequency=440:duration=" duration)
                                "-c:v" "libx264" "-preset" "ultrafast" "-pix_fmt" "yuv420p"
                                "-c:a" "aac" file))
      (error "The ffmpeg program could not make %s" file))
    file))

(defun vopa-bench-use-module ()
  "Have the package load the module VOPA_VIDEO_MPV_MODULE names, else the build's."
  (setq vopa-video-mpv-module-file
        (or (getenv "VOPA_VIDEO_MPV_MODULE") (expand-file-name "build/vopa-video-mpv.so" vopa-bench-top))))

(declare-function vopa-video-mpv--session-method "vopa-video-mpv-module" (session))

(defun vopa-bench-batch-box (session)
  "The box that stands in for SESSION's window in batch Emacs.
Batch Emacs has no redisplay to report the window.  The box is in the
units of SESSION's display method: a 1280x720 window's pixels, or for
half blocks (batch Emacs's own choice) the cells of a 200x60 terminal
pane, as `vopa-video-mpv--window-box' gives them.  Taken as pixels,
1280x720 would be a terminal of 1280 columns and 360 lines, whose
pictures of some 460000 cells hold Emacs for most of a second each."
  (if (eq (vopa-video-mpv--session-method session) 'text)
      '(199 . 120)
    '(1280 . 720)))

(defun vopa-bench-run-and-leave (run)
  "Call RUN; in a graphical Emacs, once its frame is up, then leave."
  (if noninteractive
      (funcall run)
    (run-with-timer 0.5 nil (lambda ()
                              (condition-case err (funcall run)
                                (error (vopa-bench-say "error: %s" (error-message-string err))))
                              (kill-emacs 0)))))

;;; common.el ends here
