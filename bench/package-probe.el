;;; package-probe.el --- Measure the package from inside a real Emacs  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded by bench/package-bench into a graphical or `emacs -nw' Emacs.
;; It byte-compiles and loads the package file named by VOPA_BENCH_PACKAGE
;; (so a baseline version can be measured in the same run), plays
;; VOPA_BENCH_SOURCE (the test pattern when empty) full-window, and after
;; VOPA_BENCH_WARMUP seconds measures for VOPA_BENCH_SECONDS seconds:
;;   frames    pictures put in the buffer per second (the ring, PPM and
;;             half-block paths; the GPU overlay's frames are counted by
;;             the module)
;;   main      Emacs's own thread, % of one core
;;   process   the whole process (libmpv's threads too), % of one core
;;   gcs       garbage collections per second
;;   filter    worst delay of a process's output reaching its filter, ms
;;   first     ms from `loadfile' to the first picture: put in the buffer
;;             and redisplayed, or drawn by the GPU overlay once it is
;;             placed and shown
;;   written   bytes this process wrote to disk while measuring (write_bytes)
;;   opening   worst delay of a process's output reaching its filter in the
;;             second after `loadfile', ms: how long opening the file held
;;             Emacs's thread (the clock runs from before `loadfile'); the
;;             time the probe's own read-backs of the overlay held it is
;;             left out
;; (the script adds `screen', the first picture on the X server's screen)
;; then writes them as one line of NAME VALUE pairs to VOPA_BENCH_REPORT.
;; VOPA_BENCH_MPV_OPTIONS, read as Lisp, sets `vopa-video-mpv-mpv-options'.
;; VOPA_BENCH_HIDE non-empty buries the video buffer before measuring.
;; VOPA_BENCH_SECOND non-empty plays the source once until its first
;; picture before the run measured: what a second video of the session
;; costs.
;; Meanwhile (minibuffer-depth) is written to REPORT.depth every 100 ms, for
;; the script's quit check, and a server named VOPA_BENCH_SERVER answers
;; emacsclient.

;;; Code:

(require 'bytecomp)
(require 'cl-lib)
(require 'server)

(defvar vopa-probe--frames 0)
(defvar vopa-probe--loadfile-time nil)
(defvar vopa-probe--first nil)
(defvar vopa-probe--filter-worst 0.0)
(defvar vopa-probe--filter-last nil
  "When output last reached the filter.")
(defvar vopa-probe--opening-worst 0.0
  "Worst lateness of the clock's output in the second after `loadfile'.")

(defvar vopa-probe--own nil
  "(START . END) of each stretch the probe itself held Emacs's thread.")

(defun vopa-probe--own-overlap (from to)
  "Seconds of the probe's own stretches between FROM and TO."
  (let ((sum 0.0))
    (pcase-dolist (`(,start . ,end) vopa-probe--own)
      (setq sum (+ sum (max 0.0 (- (min end to) (max start from))))))
    sum))

(defun vopa-probe--env (name &optional default)
  "Environment variable NAME, or DEFAULT when unset or empty."
  (let ((value (getenv name)))
    (if (or (null value) (equal value "")) default value)))

(defvar vopa-probe--pending nil
  "Non-nil when a first picture was put in the buffer and not redisplayed yet.")

(defun vopa-probe--note-first ()
  "Note now as the time of the first picture, unless one was noted."
  (when (and vopa-probe--loadfile-time (not vopa-probe--first))
    (setq vopa-probe--first (* 1000 (- (float-time) vopa-probe--loadfile-time)))))

(defun vopa-probe--count (&rest _)
  "Count one picture put in the buffer."
  (unless vopa-probe--first
    (setq vopa-probe--pending t))
  (setq vopa-probe--frames (1+ vopa-probe--frames)))

(defun vopa-probe--redisplayed (&rest _)
  "Note the first picture as shown once a redisplay after it is done."
  (when vopa-probe--pending
    (setq vopa-probe--pending nil)
    (vopa-probe--note-first)))

(defun vopa-probe--picture-p (player file)
  "Non-nil when PLAYER's overlay has a picture that is not all black.
It is read back through FILE, a TIFF of 4 x 4 pixels, which ends in
its pixels.  The overlay may be placed before the video has a frame,
and draws black meanwhile: those frames are no picture."
  (and (vopa-video-mpv--native-gpu-snapshot-tiff-file player file 4 4)
       (with-temp-buffer
         (set-buffer-multibyte nil)
         (insert-file-contents-literally file)
         (cl-some (lambda (byte) (> byte 32))
                  (string-to-list (buffer-substring (- (point-max) 48) (point-max)))))))

(defun vopa-probe--watch-overlay (place session &rest args)
  "Call PLACE with SESSION and ARGS; time the overlay's first picture once shown.
The module counts the frames it drew and those it skipped while
hidden, so the first shown one is among those counted after placing:
the first of them that is not black."
  (let* ((player (vopa-video-mpv--session-player session))
         ;; Read first: the overlay's thread may draw before PLACE returns.
         (count (vopa-video-mpv--native-gpu-frame-count player))
         (placed (apply place session args))
         (show (car (last args)))
         (file (expand-file-name "snapshot.tiff" (file-name-directory (getenv "VOPA_BENCH_REPORT")))))
    (when (and placed show (not vopa-probe--first))
      ;; Each look is a timer of its own, set 1 ms after the last ended: a
      ;; timer always due would keep Emacs from reading process output at
      ;; all (it runs due timers and redisplays in turn until none is due).
      (cl-labels
          ((look ()
             (let ((start (float-time))
                   (now (vopa-video-mpv--native-gpu-frame-count player)))
               ;; Until the video's size is known libmpv has no frame, so
               ;; every frame drawn is black: none is read back.  A read
               ;; back waits for the overlay's thread: the probe's own
               ;; time, left out of the opening figure.
               (when (and (not vopa-probe--first) (> now count)
                          (buffer-live-p (vopa-video-mpv--session-buffer session))
                          (vopa-video-mpv--session-video session))
                 (setq count now)
                 (when (vopa-probe--picture-p player file)
                   (vopa-probe--note-first))
                 (push (cons start (float-time)) vopa-probe--own))
               (unless (or vopa-probe--first
                           (not (buffer-live-p (vopa-video-mpv--session-buffer session))))
                 (run-with-timer 0.001 nil #'look)))))
        (run-with-timer 0.001 nil #'look)))
    placed))

(defun vopa-probe--note-loadfile (_session &rest args)
  "Note the time of the first `loadfile' among ARGS."
  (when (and (equal (car args) "loadfile") (not vopa-probe--loadfile-time))
    (setq vopa-probe--loadfile-time (float-time))))

(defun vopa-probe--ticks (file)
  "User plus system clock ticks in the stat FILE of a process or thread."
  (with-temp-buffer
    (insert-file-contents file)
    (let ((fields (split-string (buffer-substring (1+ (search-forward ")")) (point-max)))))
      ;; Fields 14 and 15 of stat, counted after the command name.
      (+ (string-to-number (nth 11 fields)) (string-to-number (nth 12 fields))))))

(defun vopa-probe--write-bytes ()
  "This process's write_bytes from /proc."
  (with-temp-buffer
    (insert-file-contents (format "/proc/%d/io" (emacs-pid)))
    (re-search-forward "^write_bytes: \\([0-9]+\\)")
    (string-to-number (match-string 1))))

(defun vopa-probe--sample ()
  "Counters now."
  (list (float-time) vopa-probe--frames
        (vopa-probe--ticks (format "/proc/%d/task/%d/stat" (emacs-pid) (emacs-pid)))
        (vopa-probe--ticks (format "/proc/%d/stat" (emacs-pid)))
        gcs-done (vopa-probe--write-bytes)))

(defun vopa-probe--filter (_process output)
  "Note how late the time stamps in OUTPUT arrive."
  (setq vopa-probe--filter-last (float-time))
  (dolist (line (split-string output "\n" t))
    (let* ((stamp (string-to-number line))
           (late (* 1000 (- (float-time) stamp))))
      (setq vopa-probe--filter-worst (max vopa-probe--filter-worst late))
      (when (and vopa-probe--loadfile-time
                 (< vopa-probe--loadfile-time stamp (+ vopa-probe--loadfile-time 1.0)))
        (setq vopa-probe--opening-worst
              (max vopa-probe--opening-worst
                   (- late (* 1000 (vopa-probe--own-overlap stamp (float-time))))))))))

(defun vopa-probe--report (file start)
  "Write the figures since START, a `vopa-probe--sample', to FILE."
  (pcase-let* ((`(,t0 ,f0 ,m0 ,p0 ,g0 ,w0) start)
               (`(,t1 ,f1 ,m1 ,p1 ,g1 ,w1) (vopa-probe--sample))
               (seconds (- t1 t0))
               ;; Output held back until now is as late as the last delivery.
               (worst (max vopa-probe--filter-worst
                           (* 1000 (- t1 (max t0 (or vopa-probe--filter-last t0))))))
               (hz 100.0))
    ;; For the script's `screen' figure, before the report it waits for.
    (write-region (format "%.4f\n" (or vopa-probe--loadfile-time 0)) nil (concat file ".loadfile") nil 'silent)
    (write-region
     (format "frames %.1f main %.0f process %.0f gcs %.1f filter %.0f first %s written %d opening %.0f\n"
             (/ (- f1 f0) seconds)
             (/ (* 100 (- m1 m0)) hz seconds) (/ (* 100 (- p1 p0)) hz seconds)
             (/ (- g1 g0) seconds) worst
             (if vopa-probe--first (format "%.0f" vopa-probe--first) "none")
             (- w1 w0) vopa-probe--opening-worst)
     nil file nil 'silent)))

(defun vopa-probe-run ()
  "Play and measure as the environment says."
  (let* ((package (vopa-probe--env "VOPA_BENCH_PACKAGE"))
         (compiled-dir (make-temp-file "vopa-probe-" t))
         (report (vopa-probe--env "VOPA_BENCH_REPORT"))
         (warmup (string-to-number (vopa-probe--env "VOPA_BENCH_WARMUP" "3")))
         (seconds (string-to-number (vopa-probe--env "VOPA_BENCH_SECONDS" "5")))
         (source (vopa-probe--env "VOPA_BENCH_SOURCE")))
    ;; The package's other files sit next to it; all of them run compiled.
    (add-to-list 'load-path (file-name-directory package))
    ;; The integrations (-org, -emms) load with Org and EMMS, not here.
    (let ((files (cons package (cl-remove-if (lambda (file)
                                               (or (equal file package)
                                                   (string-match-p "-\\(?:org\\|emms\\)\\.el\\'" file)))
                                             (directory-files (file-name-directory package) t
                                                              "\\`vopa-video-mpv.*\\.el\\'"))))
          (byte-compile-dest-file-function
           (lambda (source) (expand-file-name (concat (file-name-base source) ".elc") compiled-dir))))
      (dolist (file files)
        (byte-compile-file file))
      ;; Compiling loaded the sources; the compiled files take their place.
      (dolist (file files)
        (load (funcall byte-compile-dest-file-function file) nil t)))
    ;; Each run opens its file for the first time: a position left by an
    ;; earlier run would make libmpv seek (and decode up to it) first.
    (setq vopa-video-mpv-resume-directory (expand-file-name "resume" (file-name-directory report)))
    (setq vopa-video-mpv-mpv-options (read (vopa-probe--env "VOPA_BENCH_MPV_OPTIONS" "nil")))
    (setq vopa-video-mpv-module-file (vopa-probe--env "VOPA_VIDEO_MPV_MODULE")
          inhibit-startup-screen t
          server-name (vopa-probe--env "VOPA_BENCH_SERVER" "vopa-bench"))
    (server-start)
    ;; From before `loadfile': the opening figure needs output meanwhile.
    (make-process :name "clock" :noquery t :connection-type 'pipe
                  :command '("sh" "-c" "while :; do date +%s.%N; sleep 0.02; done")
                  :filter #'vopa-probe--filter)
    (advice-add 'vopa-video-mpv--command :before #'vopa-probe--note-loadfile)
    (advice-add 'vopa-video-mpv--show-image :after #'vopa-probe--count)
    ;; Half blocks count when a frame was drawn: the package's function
    ;; says so by its value.  A picture drawn in bands counts once, with
    ;; its last band, after which no band is left to draw.
    (advice-add 'vopa-video-mpv--show-cells :around
                (lambda (show session &rest args)
                  (let ((drawn (apply show session args)))
                    (when (and drawn (not (and (fboundp 'vopa-video-mpv--session-band)
                                               (vopa-video-mpv--session-band session))))
                      (vopa-probe--count))
                    drawn)))
    (advice-add 'redisplay :after #'vopa-probe--redisplayed)
    (advice-add 'vopa-video-mpv--gpu-place :around #'vopa-probe--watch-overlay)
    (run-with-timer 0.1 0.1 (lambda ()
                              (write-region (format "%d\n" (minibuffer-depth)) nil
                                            (concat report ".depth") nil 'silent)))
    ;; Played once Emacs has started and the frame has its size, as a
    ;; user would: the first picture is then timed from the user's seat.
    (run-with-timer
     0.5 nil
     (if (vopa-probe--env "VOPA_BENCH_SECOND")
         (lambda () (vopa-probe--play-first source (lambda () (vopa-probe--play source warmup seconds report))))
       (lambda () (vopa-probe--play source warmup seconds report))))))

(defun vopa-probe--play-first (source then)
  "Play SOURCE until its first picture, kill it, reset the timing, call THEN."
  (let ((buffer (vopa-video-mpv-play source))
        (timer nil))
    (setq timer (run-with-timer
                 0.05 0.05
                 (lambda ()
                   (when vopa-probe--first
                     (cancel-timer timer)
                     (kill-buffer buffer)
                     ;; As the first: no position to resume from.
                     (delete-directory vopa-video-mpv-resume-directory t)
                     (setq vopa-probe--first nil vopa-probe--loadfile-time nil vopa-probe--frames 0
                           vopa-probe--opening-worst 0.0)
                     (run-with-timer 0.3 nil then)))))))

(defun vopa-probe--play (source warmup seconds report)
  "Play SOURCE; after WARMUP seconds measure for SECONDS, into REPORT."
  (vopa-video-mpv-play source)
  (delete-other-windows)
  (run-with-timer
   warmup nil
   (lambda ()
     (when (vopa-probe--env "VOPA_BENCH_HIDE")
       (switch-to-buffer (get-buffer-create "*scratch*")))
     (setq vopa-probe--filter-worst 0.0)
     (let ((start (vopa-probe--sample)))
       (run-with-timer seconds nil #'vopa-probe--report report start)))))

(vopa-probe-run)

;;; package-probe.el ends here
