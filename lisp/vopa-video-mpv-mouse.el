;;; vopa-video-mpv-mouse.el --- The mouse in video buffers  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; A click on the picture pauses or goes on playing, the wheel seeks,
;; and the header line shows a progress bar: a click on it seeks there.
;; The commands act on the window under the mouse, which need not be
;; the selected one, and read the click's position the same way in
;; graphical frames and in terminals that report the mouse
;; (`xterm-mouse-mode').

;;; Code:

(require 'vopa-video-mpv)

(defcustom vopa-video-mpv-progress-bar t
  "Non-nil means video buffers show a progress bar in their header line.
A click on the bar seeks to the place clicked."
  :type 'boolean
  :group 'vopa-video-mpv)

(defcustom vopa-video-mpv-wheel-step nil
  "Seconds that one turn of the mouse wheel seeks.
When nil, `vopa-video-mpv-seek-step'."
  :type '(choice (const :tag "Like a short seek" nil) number)
  :group 'vopa-video-mpv)

(defface vopa-video-mpv-progress-done '((t :inverse-video t))
  "Face of the part of the progress bar already played."
  :group 'vopa-video-mpv)

(defface vopa-video-mpv-progress-left '((t :inherit shadow :underline t))
  "Face of the part of the progress bar still to play."
  :group 'vopa-video-mpv)

(defun vopa-video-mpv--event-buffer (event)
  "The video buffer of the window where mouse EVENT happened."
  (let ((window (posn-window (event-start event))))
    (unless (and (window-live-p window)
                 (buffer-local-value 'vopa-video-mpv--current (window-buffer window)))
      (user-error "Not on a video"))
    (window-buffer window)))

(defun vopa-video-mpv-mouse-pause (event)
  "Pause the video clicked in EVENT, or go on playing it."
  (interactive "e")
  (with-current-buffer (vopa-video-mpv--event-buffer event)
    (vopa-video-mpv-pause)))

(defun vopa-video-mpv--wheel-seconds ()
  "Seconds that one turn of the wheel seeks."
  (or vopa-video-mpv-wheel-step vopa-video-mpv-seek-step))

(defun vopa-video-mpv-mouse-seek-forward (event)
  "Seek forward in the video under the wheel EVENT."
  (interactive "e")
  (with-current-buffer (vopa-video-mpv--event-buffer event)
    (vopa-video-mpv--seek-by (vopa-video-mpv--wheel-seconds))))

(defun vopa-video-mpv-mouse-seek-backward (event)
  "Seek back in the video under the wheel EVENT."
  (interactive "e")
  (with-current-buffer (vopa-video-mpv--event-buffer event)
    (vopa-video-mpv--seek-by (- (vopa-video-mpv--wheel-seconds)))))

;;;; The progress bar

(defvar vopa-video-mpv-progress-bar-map
  (let ((map (make-sparse-keymap)))
    (define-key map [header-line mouse-1] #'vopa-video-mpv-mouse-seek-to)
    (define-key map [header-line down-mouse-1] #'ignore)
    map)
  "Keys of the progress bar.")

(defun vopa-video-mpv--bar-fraction (posn)
  "How far along the progress bar POSN is, from 0 to 1, or nil when not on it."
  (let* ((object (posn-string posn))
         (string (car-safe object))
         (pos (cdr-safe object))
         (bar (and (stringp string) (integerp pos) (< pos (length string))
                   (get-text-property pos 'vopa-video-mpv-bar string))))
    (when bar
      ;; BAR is (START . WIDTH): where the bar begins in STRING, and its length.
      (min 1.0 (max 0.0 (/ (+ (- pos (car bar)) 0.5) (cdr bar)))))))

(defun vopa-video-mpv-mouse-seek-to (event)
  "Seek to the place of the progress bar clicked in EVENT."
  (interactive "e")
  (let ((fraction (or (vopa-video-mpv--bar-fraction (event-start event))
                      (user-error "Not on the progress bar"))))
    (with-current-buffer (vopa-video-mpv--event-buffer event)
      ;; Exact, or it lands on the key frame before the place clicked.
      (vopa-video-mpv--run "seek" (* 100.0 fraction) "absolute-percent+exact"))))

(defun vopa-video-mpv--bar-string (fraction width)
  "A progress bar WIDTH characters long, FRACTION of it played."
  (let* ((done (round (* width (min 1.0 (max 0.0 fraction)))))
         (bar (concat (propertize (make-string done ?\s) 'face 'vopa-video-mpv-progress-done)
                      (propertize (make-string (- width done) ?\s) 'face 'vopa-video-mpv-progress-left))))
    (add-text-properties 0 width (list 'local-map vopa-video-mpv-progress-bar-map
                                       'mouse-face 'highlight
                                       'help-echo "mouse-1: seek here")
                         bar)
    bar))

(defun vopa-video-mpv--progress-bar ()
  "The header line of the current video buffer: position, bar, duration."
  (let ((session vopa-video-mpv--current))
    (when session
      (let* ((pos (vopa-video-mpv--shown-position session))
             (duration (vopa-video-mpv--duration session))
             (left (format " %s " (vopa-video-mpv--format-time pos)))
             (right (format " %s " (vopa-video-mpv--format-time duration)))
             (width (max 4 (- (window-width) (length left) (length right) 1)))
             (bar (vopa-video-mpv--bar-string (if (and pos duration (> duration 0)) (/ pos duration) 0)
                                              width))
             (line (concat left bar right)))
        (put-text-property (length left) (+ (length left) width)
                           'vopa-video-mpv-bar (cons (length left) width) line)
        (vopa-video-mpv--pass-quit-on-drawn)
        line))))

(defun vopa-video-mpv--progress-bar-setup (_session)
  "Give the current video buffer a progress bar if `vopa-video-mpv-progress-bar'."
  (when vopa-video-mpv-progress-bar
    (setq header-line-format '(:eval (vopa-video-mpv--progress-bar)))))

(add-hook 'vopa-video-mpv--start-functions #'vopa-video-mpv--progress-bar-setup)

(provide 'vopa-video-mpv-mouse)
;;; vopa-video-mpv-mouse.el ends here
