;;; teardown.el --- What killing a video buffer costs Emacs's thread  -*- lexical-binding: t; -*-

;;; Commentary:
;; Plays a video with the package's defaults and kills its buffer after a
;; delay, for several delays (from while libmpv still opens the file to
;; after it has played a while), and prints for each how long `kill-buffer'
;; held Emacs's thread and the worst delay with which a clock process's
;; output reached its filter meanwhile.  The baseline row is the same
;; clock with no video at all.
;;
;;   emacs --batch -Q -L lisp -l bench/teardown.el -f vopa-bench-teardown
;;
;; A graphical Emacs uses the display the package chooses for its frame
;; (the GPU overlay where there is one) and prints to standard error:
;;
;;   xvfb-run -s '-screen 0 1920x1080x24' \
;;     emacs -Q -L lisp -l bench/teardown.el -f vopa-bench-teardown
;;
;; The environment gives the module (VOPA_VIDEO_MPV_MODULE, default
;; build/vopa-video-mpv.so), the source (VOPA_BENCH_SOURCE, default a
;; local 1280x720 H.264 file with sound made by ffmpeg; "av://lavfi:..."
;; works too), the delays in ms (VOPA_BENCH_DELAYS, default
;; "10 30 50 200 2000") and the tries per delay (VOPA_BENCH_TRIES,
;; default 5).  No libmpv option is set: the audio outputs are libmpv's
;; own choice, as a user's are.  Each row also gives the player's
;; teardown's part of the kill; the rest is the package's, saving the
;; position among it.  Positions are saved in the run's own directory,
;; emptied before each play, so that no play resumes an earlier one.
;; A last line says how long the refreshes held Emacs, with their
;; collections: a kill, or a clock line, that comes during one waits.

;;; Code:

(require 'cl-lib)
(require 'subr-x)
(eval-and-compile
  (load (expand-file-name "common.el" (file-name-directory (or load-file-name byte-compile-current-file)))
        nil t))

(defvar vopa-video-mpv-module-file)
(defvar vopa-video-mpv-resume-directory)
(declare-function vopa-video-mpv-play "vopa-video-mpv-playback" (&optional source))
(declare-function vopa-video-mpv--resize "vopa-video-mpv-display" (session box))
(declare-function vopa-video-mpv--load-module "vopa-video-mpv-module" ())

(defvar vopa-bench-worst 0.0
  "Worst delay in seconds of a clock line since it was last reset.")

(defun vopa-bench-clock ()
  "Start a process that prints its clock every 5 ms.
Its filter keeps the worst lag in `vopa-bench-worst'."
  (let ((process (make-process
                  :name "vopa-bench-clock" :noquery t :connection-type 'pipe
                  :command '("sh" "-c" "while :; do date +%s.%N; sleep 0.005; done"))))
    (set-process-filter
     process
     (lambda (_ output)
       (let ((now (float-time)))
         (dolist (line (split-string output "\n" t))
           (let ((stamp (string-to-number line)))
             (when (> stamp 0)
               (setq vopa-bench-worst (max vopa-bench-worst (- now stamp)))))))))
    process))

(defun vopa-bench-wait (seconds)
  "Let Emacs serve its processes (and, when graphical, redisplay) for SECONDS."
  (let ((deadline (+ (float-time) seconds)))
    (while (< (float-time) deadline)
      (if noninteractive
          (accept-process-output nil 0.002)
        (sit-for 0.002)))))

(defvar vopa-bench-teardown-time 0.0
  "Seconds that the last player's teardown took.")

(defun vopa-bench-time-teardown (destroy session)
  "Call DESTROY on SESSION, noting its time in `vopa-bench-teardown-time'."
  (let ((start (float-time)))
    (prog1 (funcall destroy session)
      (setq vopa-bench-teardown-time (- (float-time) start)))))

(defvar vopa-bench-refreshes nil
  "(MS COLLECTION-MS COLLECTIONS) of each refresh of the run, newest first.")

(defun vopa-bench-time-refresh (tick buffer)
  "Call TICK on BUFFER, noting its time in `vopa-bench-refreshes'."
  (let ((start (float-time))
        (collected gc-elapsed)
        (collections gcs-done))
    (prog1 (funcall tick buffer)
      (push (list (* 1000 (- (float-time) start)) (* 1000 (- gc-elapsed collected))
                  (- gcs-done collections))
            vopa-bench-refreshes))))

(defun vopa-bench-say-refreshes ()
  "Print how many refreshes held Emacs over 100 ms, and the worst one."
  (when vopa-bench-refreshes
    (pcase-let ((`(,ms ,collection-ms ,collections)
                 (cl-reduce (lambda (a b) (if (> (car b) (car a)) b a)) vopa-bench-refreshes)))
      (vopa-bench-say "refreshes: %d, over 100 ms %d, worst %.0f ms (%.0f ms of it in %d collections), most collections in one %d"
                      (length vopa-bench-refreshes)
                      (cl-count-if (lambda (refresh) (> (car refresh) 100)) vopa-bench-refreshes)
                      ms collection-ms collections
                      (apply #'max (mapcar #'caddr vopa-bench-refreshes))))))

(defun vopa-bench-one (source delay)
  "Play SOURCE, kill its buffer DELAY s later; return (KILL LAG TEARDOWN).
KILL is how long the kill took, LAG the clock's worst lag, TEARDOWN the
player's part of the kill (the rest is the package's), all in ms.
With SOURCE nil, the baseline: nothing plays and nothing is killed.
No position is saved for SOURCE when it starts: each play is a first."
  (dolist (file (directory-files vopa-video-mpv-resume-directory t "\\`[^.]"))
    (delete-file file))
  (setq vopa-bench-teardown-time 0.0)
  (let ((buffer (and source (vopa-video-mpv-play source))))
    (when (and buffer noninteractive)
      (let ((session (buffer-local-value 'vopa-video-mpv--current buffer)))
        (vopa-video-mpv--resize session (vopa-bench-batch-box session))))
    (vopa-bench-wait delay)
    ;; The lag counted is that around the kill: the clock's lines that the
    ;; kill held back reach the filter in the wait after it.
    (vopa-bench-wait 0.05)
    (setq vopa-bench-worst 0.0)
    (let ((start (float-time)))
      (when buffer (kill-buffer buffer))
      (let ((kill (- (float-time) start)))
        (vopa-bench-wait 0.1)
        (list (* 1000 kill) (* 1000 vopa-bench-worst) (* 1000 vopa-bench-teardown-time))))))

(defun vopa-bench-row (label source delay count)
  "Print under LABEL the median and worst figures of COUNT samples.
Each sample is `vopa-bench-one' on SOURCE and DELAY."
  (let (kills lags teardowns)
    (dotimes (_ count)
      (pcase-let ((`(,kill ,lag ,teardown) (vopa-bench-one source delay)))
        (push kill kills)
        (push lag lags)
        (push teardown teardowns))
      (garbage-collect)
      (vopa-bench-wait 0.3))
    (setq kills (sort kills #'<) lags (sort lags #'<) teardowns (sort teardowns #'<))
    (vopa-bench-say "%-22s kill-buffer median %6.1f ms, worst %6.1f ms (teardown median %6.1f ms); clock lag median %6.1f ms, worst %6.1f ms"
                    label (nth (/ count 2) kills) (car (last kills)) (nth (/ count 2) teardowns)
                    (nth (/ count 2) lags) (car (last lags)))))

(defun vopa-bench-teardown-run ()
  "Print what killing a video buffer costs, delay by delay."
  (let* ((dir (make-temp-file "vopa-bench-teardown-" t))
         (delays (mapcar #'string-to-number
                         (split-string (or (getenv "VOPA_BENCH_DELAYS") "10 30 50 200 2000"))))
         (tries (string-to-number (or (getenv "VOPA_BENCH_TRIES") "5")))
         (clock nil))
    (unwind-protect
        (let ((source (or (getenv "VOPA_BENCH_SOURCE") (vopa-bench-make-video dir 1280 720 10))))
          (require 'vopa-video-mpv)
          (vopa-bench-use-module)
          ;; Positions go to the run's own directory, not the user's.
          (setq vopa-video-mpv-resume-directory (expand-file-name "positions/" dir))
          (make-directory vopa-video-mpv-resume-directory)
          (advice-add 'vopa-video-mpv--destroy :around #'vopa-bench-time-teardown)
          (advice-add 'vopa-video-mpv--tick :around #'vopa-bench-time-refresh)
          (vopa-video-mpv--load-module)
          ;; One video first, so that what a first player loads is not counted.
          (kill-buffer (vopa-video-mpv-play source))
          (setq clock (vopa-bench-clock))
          (vopa-bench-wait 0.5)
          (vopa-bench-say "source: %s" source)
          (vopa-bench-row "no video (baseline)" nil 0.2 tries)
          (dolist (delay delays)
            (vopa-bench-row (format "killed after %d ms" delay) source (/ delay 1000.0) tries))
          (vopa-bench-say-refreshes))
      (when clock (delete-process clock))
      (advice-remove 'vopa-video-mpv--destroy #'vopa-bench-time-teardown)
      (advice-remove 'vopa-video-mpv--tick #'vopa-bench-time-refresh)
      (delete-directory dir t))))

(defun vopa-bench-teardown ()
  "Run the benchmark; in a graphical Emacs, once its frame is up, then leave."
  (vopa-bench-run-and-leave #'vopa-bench-teardown-run))

;;; teardown.el ends here
