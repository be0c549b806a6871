;;; vopa-video-mpv-full-window.el --- The video alone in its frame  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; `vopa-video-mpv-full-window' gives a video its whole frame: the other
;; windows go, and so do its mode line, header line, fringes, margins
;; and scroll bars.  The same command brings the frame's windows back
;; as they were.  It leaves the frame's own size alone, so
;; `toggle-frame-fullscreen' before or after makes the video fill the
;; screen.

;;; Code:

(require 'vopa-video-mpv)

(defvar-local vopa-video-mpv--full-window nil
  "While this video buffer fills its frame, what to bring back after.
A list (FRAME CONFIGURATION MODE-LINE HEADER-LINE): CONFIGURATION is
the frame's window layout before, MODE-LINE and HEADER-LINE are the
buffer's own formats before, each as (FORMAT), or nil when the buffer
had none of its own.")

(defun vopa-video-mpv--own-value (variable)
  "This buffer's own value of VARIABLE as (VALUE), or nil when it has none."
  (and (local-variable-p variable) (list (symbol-value variable))))

(defun vopa-video-mpv--restore-own-value (variable own)
  "Give VARIABLE back its value OWN, as `vopa-video-mpv--own-value' gave it.
With OWN nil, the buffer goes back to VARIABLE's default value."
  (if own
      (set variable (car own))
    (kill-local-variable variable)))

(defun vopa-video-mpv--full-window-enter ()
  "Give the current video buffer's window its whole frame."
  (let ((window (or (get-buffer-window nil) (user-error "The video is not in a window"))))
    (setq vopa-video-mpv--full-window
          (list (window-frame window) (current-window-configuration (window-frame window))
                (vopa-video-mpv--own-value 'mode-line-format)
                (vopa-video-mpv--own-value 'header-line-format)))
    (select-window window)
    (delete-other-windows window)
    (setq mode-line-format nil
          header-line-format nil)
    (set-window-fringes window 0 0)
    (set-window-margins window 0 0)
    (set-window-scroll-bars window 0 nil 0 nil)
    (message "%s" (substitute-command-keys
                   "Full window; \\<vopa-video-mpv-mode-map>\\[vopa-video-mpv-full-window] brings the other windows back"))))

(defun vopa-video-mpv--full-window-leave ()
  "Bring back the current video buffer's frame as it was before full window."
  (pcase-let ((`(,frame ,configuration ,mode-line ,header-line) vopa-video-mpv--full-window))
    (setq vopa-video-mpv--full-window nil)
    (vopa-video-mpv--restore-own-value 'mode-line-format mode-line)
    (vopa-video-mpv--restore-own-value 'header-line-format header-line)
    (when (frame-live-p frame)
      (dolist (window (get-buffer-window-list nil nil frame))
        (set-window-fringes window nil nil)
        (set-window-margins window nil nil)
        (set-window-scroll-bars window nil nil nil nil))
      (set-window-configuration configuration))))

(defun vopa-video-mpv-full-window ()
  "Show the video alone in its frame, or bring the other windows back.
Alone, the video has no mode line, header line, fringes or scroll
bars.  The frame keeps its size: `toggle-frame-fullscreen' makes it
fill the screen, before or after this command."
  (interactive)
  (vopa-video-mpv--session)
  (if vopa-video-mpv--full-window
      (vopa-video-mpv--full-window-leave)
    (vopa-video-mpv--full-window-enter)))

(defun vopa-video-mpv--full-window-stop (_session)
  "Bring the frame's windows back when a video that fills it stops."
  (when vopa-video-mpv--full-window
    (vopa-video-mpv--full-window-leave)))

(add-hook 'vopa-video-mpv--stop-functions #'vopa-video-mpv--full-window-stop)

(provide 'vopa-video-mpv-full-window)
;;; vopa-video-mpv-full-window.el ends here
