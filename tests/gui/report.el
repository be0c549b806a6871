;;; report.el --- Say when the video window shows its picture  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded after scripts/try.el by the Xvfb and tmux tests.  Once the video
;; buffer's picture has the size its window asks for, and Emacs has had a
;; moment to draw it, one line goes to a report file:
;;   METHOD LEFT TOP RIGHT BOTTOM WIDTH HEIGHT RING
;; with the window's inside edges on the screen (pixels, or cells on a
;; terminal), the picture's size and the ring directory (or nil).  Then,
;; once a file named FILE.quit appears, Emacs leaves as a user would.

;;; Code:

(require 'cl-lib)
(require 'server)

(defun vopa-gui-report--video ()
  "The session of a video buffer shown in a window, or nil."
  (let ((buffer (cl-find-if (lambda (b) (buffer-local-value 'vopa-video-mpv--current b))
                            (buffer-list))))
    (and buffer (get-buffer-window buffer)
         (buffer-local-value 'vopa-video-mpv--current buffer))))

(defun vopa-gui-report--ready-p (session)
  "Non-nil when SESSION's picture fits its window as it is now."
  (let ((window (get-buffer-window (vopa-video-mpv--session-buffer session)))
        (size (vopa-video-mpv--session-size session)))
    (and size
         (equal (vopa-video-mpv--window-box session window)
                (vopa-video-mpv--session-box session))
         (or (eq (vopa-video-mpv--session-method session) 'text)
             (vopa-video-mpv--session-image session)
             ;; The GPU overlay draws the picture itself once placed.
             (and (eq (vopa-video-mpv--session-method session) 'gpu)
                  (vopa-video-mpv--session-gpu-place session))))))

(defun vopa-gui-report--line (session)
  "The report line for SESSION."
  (let ((size (vopa-video-mpv--session-size session))
        (window (get-buffer-window (vopa-video-mpv--session-buffer session))))
    (format "%s %s %d %d %s\n" (vopa-video-mpv--session-method session)
            (mapconcat #'number-to-string (window-inside-absolute-pixel-edges window) " ")
            (car size) (cdr size) (vopa-video-mpv--session-directory session))))

(defun vopa-gui-report--busy (&rest _)
  "Keep Emacs's thread busy for 40 ms, as an expensive frame would."
  (let ((end (+ (float-time) 0.04)))
    (while (< (float-time) end))))

(defun vopa-gui-report--quit-when-told (file)
  "Leave Emacs once FILE.quit exists.
FILE.depth gets the minibuffer depth every 100 ms.  Once FILE.slow
exists, every refresh of the video costs 40 ms more."
  (run-with-timer 0.1 0.1 (lambda ()
                            (write-region (format "%d\n" (minibuffer-depth)) nil
                                          (concat file ".depth") nil 'silent)
                            (when (file-exists-p (concat file ".slow"))
                              (advice-add 'vopa-video-mpv--update-picture :after
                                          #'vopa-gui-report--busy))
                            (when (file-exists-p (concat file ".quit"))
                              (kill-emacs 0)))))

(defun vopa-gui-report (file &optional width height)
  "Write the video window's place to FILE once its picture is drawn.
With WIDTH and HEIGHT, first make the frame that many pixels large.
A server named after FILE answers emacsclient: its name, and the hash
of its whole name, for tests of other build trees run at the same time
write reports of the same name."
  (setq server-name (concat (file-name-nondirectory file) "-"
                            (substring (md5 file) 0 8)))
  (server-start)
  (when width
    (set-frame-size nil width height t))
  (let ((deadline (+ (float-time) 60))
        (ready-since nil)
        (timer nil))
    (setq timer
          (run-with-timer
           0.2 0.2
           (lambda ()
             (let ((session (vopa-gui-report--video)))
               (cond ((> (float-time) deadline)
                      (cancel-timer timer)
                      (write-region "timeout\n" nil file nil 'silent))
                     ((not (and session (vopa-gui-report--ready-p session)))
                      (setq ready-since nil))
                     ((not ready-since)
                      (setq ready-since (float-time)))
                     ((> (float-time) (+ ready-since 1.5))
                      (cancel-timer timer)
                      (write-region (vopa-gui-report--line session) nil file nil 'silent)
                      (vopa-gui-report--quit-when-told file)))))))))

;;; report.el ends here
