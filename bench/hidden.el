;;; hidden.el --- What a buried video costs, and whether it plays on  -*- lexical-binding: t; -*-

;;; Commentary:
;; Plays a 1280x720 H.264 file, with sound and without, in a video buffer
;; that is then hidden, and prints for each case how far the position moved
;; in 4 s hidden and the share of a core the whole Emacs process took
;; meanwhile.  The file with sound on libmpv's null output is the baseline
;; (its picture track is dropped while hidden); the others play no sound:
;; no audio track, and an output that cannot open ("pcm" into a missing
;; directory, as on a machine without sound).
;;
;;   emacs --batch -Q -L lisp -l bench/hidden.el -f vopa-bench-hidden
;;
;; VOPA_VIDEO_MPV_MODULE gives the module (default build/vopa-video-mpv.so).

;;; Code:

(require 'vopa-video-mpv)

(defun vopa-bench-hidden--nap (seconds)
  "Wait SECONDS with the package's timers running (a long `sleep-for' in batch
runs none)."
  (let ((end (+ (float-time) seconds)))
    (while (< (float-time) end)
      (sleep-for 0.01))))

(defun vopa-bench-hidden--cpu ()
  "Seconds of processor time Emacs's process has used."
  (let ((attributes (process-attributes (emacs-pid))))
    (+ (float-time (alist-get 'utime attributes)) (float-time (alist-get 'stime attributes)))))

(defun vopa-bench-hidden--file (dir name sound)
  "A 30 s 1280x720 H.264 file NAME in DIR, with a tone if SOUND."
  (let ((file (expand-file-name name dir)))
    (apply #'call-process "ffmpeg" nil nil nil "-loglevel" "error" "-y"
           "-f" "lavfi" "-i" "testsrc2=size=1280x720:rate=30:d=30"
           (append (and sound '("-f" "lavfi" "-i" "sine=frequency=440:duration=30" "-c:a" "aac"))
                   (list "-c:v" "libx264" "-preset" "veryfast" "-g" "60" file)))
    file))

(defun vopa-bench-hidden--case (method file options)
  "Play FILE by METHOD with libmpv OPTIONS, hide it; print what 4 s hidden cost."
  (let* ((vopa-video-mpv-mpv-options options)
         (vopa-video-mpv-display-method method)
         (buffer (vopa-video-mpv-play file))
         (session (buffer-local-value 'vopa-video-mpv--current buffer)))
    (vopa-video-mpv--resize session '(640 . 360))
    (vopa-bench-hidden--nap 1.5)
    (switch-to-buffer "*scratch*")
    (vopa-bench-hidden--nap 0.5)
    (let ((position (vopa-video-mpv--get session "time-pos" 'float))
          (cpu (vopa-bench-hidden--cpu))
          (start (float-time)))
      (vopa-bench-hidden--nap 4)
      (message "%-4s %-10s %-4s  moved %4.1f s  %3.0f %% of a core"
               method (file-name-nondirectory file) (cdr (assoc "ao" options))
               (- (vopa-video-mpv--get session "time-pos" 'float) position)
               (/ (* 100 (- (vopa-bench-hidden--cpu) cpu)) (- (float-time) start))))
    (kill-buffer buffer)))

(defun vopa-bench-hidden ()
  "Print what buried videos cost, with and without sound."
  (let* ((dir (make-temp-file "vopa-bench-hidden-" t))
         (sound (vopa-bench-hidden--file dir "sound.mp4" t))
         (silent (vopa-bench-hidden--file dir "silent.mp4" nil))
         (no-output `(("ao" . "pcm") ("ao-pcm-file" . ,(expand-file-name "none/out.wav" dir)))))
    (setq vopa-video-mpv-module-file (or (getenv "VOPA_VIDEO_MPV_MODULE")
                                         (expand-file-name "build/vopa-video-mpv.so"))
          vopa-video-mpv-resume nil)
    (unwind-protect
        (dolist (method '(ppm ring))
          (vopa-bench-hidden--case method sound '(("ao" . "null")))
          (vopa-bench-hidden--case method silent '(("ao" . "null")))
          (vopa-bench-hidden--case method sound no-output))
      (delete-directory dir t))))

;;; hidden.el ends here
