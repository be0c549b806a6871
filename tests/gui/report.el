;;; report.el --- Say when the video window shows its picture  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded after scripts/try.el by the Xvfb and tmux tests.  Once the video
;; buffer's picture has the size its window asks for, and Emacs has had a
;; moment to draw it, one line goes to a report file:
;;   METHOD LEFT TOP RIGHT BOTTOM WIDTH HEIGHT
;; with the window's inside edges on the screen (pixels, or cells on a
;; terminal) and the picture's size.

;;; Code:

(defun vopa-gui-report--ready-p (session window)
  "Non-nil when SESSION's picture fits WINDOW as it is now."
  (let ((size (vopa-video-mpv--session-size session))
        (box (vopa-video-mpv--window-box session window)))
    (and size
         (equal box (vopa-video-mpv--session-box session))
         (or (eq (vopa-video-mpv--session-method session) 'text)
             (vopa-video-mpv--session-image session)))))

(defun vopa-gui-report (file &optional width height)
  "Write the video window's place to FILE once its picture is drawn.
With WIDTH and HEIGHT, first make the frame that many pixels large."
  (when width
    (set-frame-size nil width height t))
  (let ((deadline (+ (float-time) 60))
        (ready-since nil)
        timer)
    (setq timer
          (run-with-timer
           0.2 0.2
           (lambda ()
             (let* ((buffer (cl-find-if (lambda (b) (buffer-local-value 'vopa-video-mpv--current b))
                                        (buffer-list)))
                    (session (and buffer (buffer-local-value 'vopa-video-mpv--current buffer)))
                    (window (and buffer (get-buffer-window buffer))))
               (cond ((> (float-time) deadline)
                      (cancel-timer timer)
                      (write-region "timeout\n" nil file nil (quote silent)))
                     ((not (and window (vopa-gui-report--ready-p session window)))
                      (setq ready-since nil))
                     ((not ready-since) (setq ready-since (float-time)))
                     ((> (float-time) (+ ready-since 1.5))
                      (cancel-timer timer)
                      (let ((size (vopa-video-mpv--session-size session)))
                        (write-region
                         (format "%s %s %d %d\n" (vopa-video-mpv--session-method session)
                                 (mapconcat #'number-to-string
                                            (window-inside-absolute-pixel-edges window) " ")
                                 (car size) (cdr size))
                         nil file nil (quote silent)))))))))))

;;; report.el ends here
