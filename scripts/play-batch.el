;;; play-batch.el --- Play the test pattern in batch and report  -*- lexical-binding: t; -*-

;;; Code:

(defun vopa-play-batch ()
  "Load the module that VOPA_VIDEO_MPV_MODULE names, play a test pattern
for a moment and print what was seen."
  (module-load (getenv "VOPA_VIDEO_MPV_MODULE"))
  (unless (vopa-video-mpv--native-available-p)
    (error "libmpv not found: install the Debian package libmpv2"))
  (let ((version (vopa-video-mpv--native-version)))
    (message "libmpv client API %d.%d" (/ version 65536) (% version 65536)))
  (let ((player (vopa-video-mpv--native-create '(("ao" . "null")))))
    (unless player (error "Could not create a player"))
    (unwind-protect
        (let ((result (vopa-video-mpv--native-command
                       player '("loadfile" "av://lavfi:testsrc=size=320x240:rate=30"))))
          (message "loadfile: %S" result)
          (let ((deadline (+ (float-time) 2)) (frames 0))
            (while (< (float-time) deadline)
              (dolist (event (vopa-video-mpv--native-poll-events player))
                (message "event: %S" event))
              (when (vopa-video-mpv--native-frame-ready-p player)
                (when (vopa-video-mpv--native-render-ppm player 320 240)
                  (setq frames (1+ frames))))
              (sleep-for 0.01))
            (message "frames rendered: %d" frames)
            (let ((position (vopa-video-mpv--native-get-property player "time-pos" 'float))
                  (duration (vopa-video-mpv--native-get-property player "duration" 'float)))
              (message "position: %s of %s"
                       (if position (format "%.2f s" position) "unknown")
                       (if duration (format "%.2f s" duration) "unknown duration")))))
      (vopa-video-mpv--native-destroy player))))

;;; play-batch.el ends here
