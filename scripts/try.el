;;; try.el --- Play the test pattern with this tree's package and module  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded by scripts/play and `ninja -C build run':
;;   VOPA_VIDEO_MPV_MODULE=build/vopa-video-mpv.so emacs -Q -L lisp -l scripts/try.el
;; The package is byte-compiled into the build tree first (the half-block
;; path is too slow interpreted), then the test pattern plays in the only
;; window.

;;; Code:

(require 'bytecomp)

(let* ((top (file-name-directory (directory-file-name
                                  (file-name-directory (or load-file-name buffer-file-name)))))
       (module (or (getenv "VOPA_VIDEO_MPV_MODULE")
                   (expand-file-name "build/vopa-video-mpv.so" top)))
       (source (expand-file-name "lisp/vopa-video-mpv.el" top))
       (compiled (expand-file-name "lisp/vopa-video-mpv.elc" (file-name-directory module))))
  (when (file-newer-than-file-p source compiled)
    (make-directory (file-name-directory compiled) t)
    (let ((byte-compile-dest-file-function (lambda (_) compiled)))
      (byte-compile-file source)))
  (load compiled nil t)
  (setq vopa-video-mpv-module-file module
        inhibit-startup-screen t)
  (vopa-video-mpv-play)
  (delete-other-windows))

;;; try.el ends here
