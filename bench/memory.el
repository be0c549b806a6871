;;; memory.el --- Emacs's resident memory across video buffers  -*- lexical-binding: t; -*-

;;; Commentary:
;; Plays a 1920x1080 H.264 file in video buffers one after another with
;; the package's defaults (background ring), killing each buffer after a
;; few seconds, and prints Emacs's resident memory before the first,
;; while each plays and after each is killed.
;;
;;   emacs --batch -Q -L lisp -l bench/memory.el -f vopa-bench-memory
;;
;; The environment gives the module (VOPA_VIDEO_MPV_MODULE, default
;; build/vopa-video-mpv.so), the number of videos (VOPA_BENCH_VIDEOS,
;; default 8) and extra libmpv options as NAME=VALUE words
;; (VOPA_BENCH_MPV_OPTIONS, for example "vd-lavc-threads=0" for libmpv's
;; own thread count).

;;; Code:

(require 'cl-lib)

(defconst vopa-bench-top
  (file-name-directory (directory-file-name (file-name-directory load-file-name)))
  "Top of the source tree.")

(defun vopa-bench-rss ()
  "Emacs's resident memory in MB."
  (with-temp-buffer
    (insert-file-contents "/proc/self/status")
    (re-search-forward "^VmRSS:[ \t]*\\([0-9]+\\)")
    (/ (string-to-number (match-string 1)) 1024.0)))

(defun vopa-bench-media (dir)
  "Make a 6 s 1920x1080 H.264 file with sound in DIR; return its name."
  (let ((file (expand-file-name "1080p.mp4" dir)))
    (unless (eq 0 (call-process "ffmpeg" nil nil nil "-loglevel" "error" "-y"
                                "-f" "lavfi" "-i" "testsrc2=size=1920x1080:rate=30:d=6"
                                "-f" "lavfi" "-i" "sine=frequency=440:duration=6"
                                "-c:v" "libx264" "-preset" "ultrafast" "-pix_fmt" "yuv420p"
                                "-c:a" "aac" file))
      (error "ffmpeg could not make %s" file))
    file))

(defun vopa-bench-play-for (file seconds)
  "Play FILE in a video buffer for SECONDS; return its peak RSS in MB."
  (let* ((buffer (vopa-video-mpv-play file))
         (session (buffer-local-value 'vopa-video-mpv--current buffer))
         (deadline (+ (float-time) seconds))
         (peak 0))
    ;; Batch Emacs has no redisplay to report the window: a 1280x720 box.
    (vopa-video-mpv--resize session '(1280 . 720))
    (while (< (float-time) deadline)
      (accept-process-output nil 0.05)
      (setq peak (max peak (vopa-bench-rss))))
    (kill-buffer buffer)
    peak))

(defun vopa-bench-memory ()
  "Print Emacs's resident memory across a series of video buffers."
  (let* ((dir (make-temp-file "vopa-bench-memory-" t))
         (count (string-to-number (or (getenv "VOPA_BENCH_VIDEOS") "8")))
         (extra (mapcar (lambda (word)
                          (let ((parts (split-string word "=")))
                            (cons (car parts) (mapconcat #'identity (cdr parts) "="))))
                        (split-string (or (getenv "VOPA_BENCH_MPV_OPTIONS") "")))))
    (unwind-protect
        (let ((file (vopa-bench-media dir)))
          (require 'vopa-video-mpv)
          (setq vopa-video-mpv-module-file
                (or (getenv "VOPA_VIDEO_MPV_MODULE") (expand-file-name "build/vopa-video-mpv.so" vopa-bench-top))
                vopa-video-mpv-display-method (intern (or (getenv "VOPA_BENCH_METHOD") "ring"))
                vopa-video-mpv-mpv-options (cons '("ao" . "null") extra))
          (vopa-video-mpv--load-module)
          (garbage-collect)
          (let ((before (vopa-bench-rss)) after)
            (message "before the first video: %.0f MB" before)
            (dotimes (i count)
              (let ((peak (vopa-bench-play-for file 3)))
                (garbage-collect)
                (setq after (vopa-bench-rss))
                (message "video %d: %.0f MB while playing, %.0f MB after its buffer is killed"
                         (1+ i) peak after)))
            (message "after every video buffer is killed: %.0f MB, %+.0f MB against before the first"
                     after (- after before))))
      (delete-directory dir t))))

;;; memory.el ends here
