;;; async-test.el --- Background renderer: worker thread and ring of TIFF files  -*- lexical-binding: t; -*-

;;; Commentary:
;; Real libmpv playing lavfi test sources, real files on disk checked with
;; libtiff's tiffinfo.  Also run against the ThreadSanitizer module.

;;; Code:

(require 'vopa-test-helpers)
(require 'control-helpers)
(require 'seq)

(defconst async-test-tsan (equal (getenv "VOPA_TEST_SANITIZE") "thread")
  "Non-nil under ThreadSanitizer, where loops are scaled down.")

(defun async-test-source (rate &optional size)
  "A lavfi test source at RATE frames per second, SIZE \"WxH\"."
  (format "av://lavfi:testsrc=size=%s:rate=%d" (or size "320x240") rate))

(defmacro async-test-with-dir (var &rest body)
  "Bind VAR to a fresh directory (with a trailing slash) for BODY."
  (declare (indent 1))
  `(let ((,var (file-name-as-directory (make-temp-file "vopa-async" t))))
     (unwind-protect (progn ,@body)
       (delete-directory ,var t))))

(defun async-test-ring-names (prefix)
  "The 12 ring file names of PREFIX."
  (mapcar (lambda (n) (format "%s-%d.tif" prefix n)) (number-sequence 0 11)))

(defun async-test-ring-left (prefix)
  "Ring files of PREFIX that exist."
  (seq-filter #'file-exists-p (async-test-ring-names prefix)))

(defun async-test-load (player &optional rate size)
  "Have PLAYER play a test source at RATE fps (default 30)."
  (should (equal (vopa-video-mpv--native-command
                  player (list "loadfile" (async-test-source (or rate 30) size)))
                 0)))

(defun async-test-wait-restart (player)
  "Wait until PLAYER has shown its file's first frame."
  (should (vopa-test-wait-event player 'playback-restart)))

(defun async-test-take (player)
  "The next take of PLAYER, waiting for one."
  (vopa-test-wait (lambda () (vopa-video-mpv--native-async-take player))))

(defun async-test-settle (player)
  "Take PLAYER's files until none comes for 0.4 s; return the last take."
  (let (last take)
    (while (progn (sleep-for 0.4)
                  (setq take (vopa-video-mpv--native-async-take player)))
      (setq last take))
    last))

(defun async-test-tiff-size (file)
  "(WIDTH HEIGHT) of FILE when libtiff reads it whole and its length is right."
  (with-temp-buffer
    (when (eq 0 (call-process "tiffinfo" nil '(t nil) nil "-D" file))
      (goto-char (point-min))
      (when (re-search-forward "Image Width: \\([0-9]+\\) Image Length: \\([0-9]+\\)" nil t)
        (let ((w (string-to-number (match-string 1)))
              (h (string-to-number (match-string 2))))
          (when (= (file-attribute-size (file-attributes file)) (+ 128 (* w h 3)))
            (list w h)))))))

(defun async-test-bytes (file)
  (with-temp-buffer
    (set-buffer-multibyte nil)
    (insert-file-contents-literally file)
    (buffer-string)))

(defun async-test-paused-at (player size)
  "Load a paused source into PLAYER and render it once at SIZE (W H).
Rendering at the size first keeps libmpv from redrawing when the worker
first renders at it; reading frame-ready leaves no announcement pending."
  (should (eq (vopa-video-mpv--native-set-property player "pause" t) t))
  (async-test-load player)
  (async-test-wait-restart player)
  (should (apply #'vopa-video-mpv--native-render-tiff player size))
  (sleep-for 0.3)
  (vopa-video-mpv--native-frame-ready-p player))

(ert-deftest async-test-start-take-resize-destroy ()
  "The first file is SEQ 1, each resize of a paused video makes one file."
  (vopa-test-load-module)
  (async-test-with-dir dir
    (let ((prefix (concat dir "ring")))
      (vopa-test-with-player (player)
        (async-test-paused-at player '(160 120))
        (should (eq (vopa-video-mpv--native-async-start player prefix 160 120) t))
        ;; Paused: the worker makes at most the one file of a redraw that
        ;; libmpv may still announce (late on a loaded machine), and
        ;; nothing after it.
        (let* ((early (async-test-settle player))
               (base (if early (nth 2 early) 0)))
          (should (<= base 1))
          (should-not (async-test-settle player))
          (should-not (vopa-video-mpv--native-async-take player))
          ;; A resize to the current size renders the paused frame once.
          (should (eq (vopa-video-mpv--native-async-resize player 160 120) t))
          (let ((take (async-test-take player)))
            (should (equal (nth 2 take) (+ base 1)))
            (should (equal (nth 1 take) (format "%s-%d.tif" prefix (nth 0 take))))
            (should (equal (async-test-tiff-size (nth 1 take)) '(160 120)))
            (should (equal (file-modes (nth 1 take)) #o600)))
          (should-not (async-test-settle player))
          (should-not (vopa-video-mpv--native-async-take player))
          (should (eq (vopa-video-mpv--native-async-resize player 160 120) t))
          (let ((take (async-test-take player)))
            (should (equal (nth 2 take) (+ base 2)))
            (should (equal (async-test-tiff-size (nth 1 take)) '(160 120))))
          (should-not (async-test-settle player))
          ;; A new size: libmpv may redraw once more after the first render at it.
          (should (eq (vopa-video-mpv--native-async-resize player 64 48) t))
          (let ((take (async-test-take player)))
            (should (>= (nth 2 take) (+ base 3)))
            (should (equal (async-test-tiff-size (nth 1 take)) '(64 48))))
          (async-test-settle player)
          ;; Playing again: files keep coming at the last size.
          (should (eq (vopa-video-mpv--native-set-property player "pause" nil) t))
          (let ((take (async-test-take player)))
            (should (>= (nth 2 take) (+ base 4)))
            (should (equal (async-test-tiff-size (nth 1 take)) '(64 48))))
          (should (async-test-ring-left prefix))
          (vopa-video-mpv--native-destroy player)
          (should-not (async-test-ring-left prefix))
          (should-not (vopa-video-mpv--native-async-take player))
          (should-not (vopa-video-mpv--native-async-resize player 16 16))
          (should-not (vopa-video-mpv--native-async-start player prefix 16 16)))))))

(ert-deftest async-test-freed-buffers-come-back-with-the-next-picture ()
  "Freeing the worker's buffers, asked for again and again, loses no picture."
  (vopa-test-load-module)
  (async-test-with-dir dir
    (let ((prefix (concat dir "ring")))
      (vopa-test-with-player (player)
        (should-not (vopa-video-mpv--native-async-free-buffers player))
        (async-test-load player 60)
        (should (eq (vopa-video-mpv--native-async-start player prefix 160 120) t))
        (let ((seq 0))
          (dotimes (i 6)
            (should (eq (vopa-video-mpv--native-async-free-buffers player) t))
            (when (= i 3)
              (should (eq (vopa-video-mpv--native-async-resize player 96 72) t)))
            (let ((take (vopa-test-wait (lambda ()
                                          (let ((take (vopa-video-mpv--native-async-take player)))
                                            (and take (> (nth 2 take) seq) take))))))
              (should take)
              (setq seq (nth 2 take))
              (should (equal (async-test-tiff-size (nth 1 take)) (list (nth 3 take) (nth 4 take)))))))))))

(ert-deftest async-test-player-freed-while-its-buffers-are-freed-goes ()
  "A player destroyed while its worker frees its buffers is destroyed.
The worker lets its lock go while it frees them: a stop asked for
then was missed, and the destroy waited for the worker for good."
  (vopa-test-load-module)
  (async-test-with-dir dir
    (dotimes (i 24)
      (let ((player (vopa-test-create)))
        ;; Big buffers, made before the first frame: their freeing takes
        ;; a while, into which the destroy comes at various times.
        (should (eq (vopa-video-mpv--native-async-start player (format "%sring%d-" dir i) 3840 2160) t))
        (sleep-for 0.05)
        (should (eq (vopa-video-mpv--native-async-free-buffers player) t))
        (sleep-for (* (% i 8) 0.0002))
        (vopa-video-mpv--native-destroy player)))))

(ert-deftest async-test-taken-files-stay-untouched ()
  "A taken file is not overwritten until two more files were taken."
  (vopa-test-load-module)
  (async-test-with-dir dir
    (let ((prefix (concat dir "ring")))
      (vopa-test-with-player (player)
        (should (eq (vopa-video-mpv--native-async-start player prefix 160 120) t))
        (async-test-load player 30)
        (let* ((a (async-test-take player))
               (a-bytes (async-test-bytes (nth 1 a))))
          ;; Wait, without taking, until the ring has gone round: every
          ;; other slot holds a file written after A's.
          (should (vopa-test-wait
                   (lambda ()
                     (seq-every-p (lambda (name) (and (file-exists-p name)
                                                      (file-newer-than-file-p name (nth 1 a))))
                                  (remove (nth 1 a) (async-test-ring-names prefix))))
                   20))
          ;; The newest of those may still be being written, so B, the
          ;; newest finished one, is at least ten files on.
          (let ((b (async-test-take player)))
            (should (>= (- (nth 2 b) (nth 2 a)) 10))
            (should-not (equal (nth 0 a) (nth 0 b)))
            (sleep-for 1)
            (should (equal (async-test-bytes (nth 1 a)) a-bytes))
            (should (equal (async-test-tiff-size (nth 1 b)) '(160 120)))))))))

(ert-deftest async-test-worker-owns-the-render-context ()
  "While the worker runs, the render functions and frame-ready answer nil,
and a second start changes nothing."
  (vopa-test-load-module)
  (async-test-with-dir dir
    (let ((prefix (concat dir "ring"))
          (other (concat dir "other"))
          (sync-file (concat dir "sync.tif")))
      (vopa-test-with-player (player)
        (async-test-paused-at player '(160 120))
        (should (vopa-video-mpv--native-render-ppm player 32 32))
        (should (eq (vopa-video-mpv--native-async-start player prefix 160 120) t))
        (dolist (call `((vopa-video-mpv--native-frame-ready-p)
                        (vopa-video-mpv--native-render-ppm 32 32)
                        (vopa-video-mpv--native-render-tiff 32 32)
                        (vopa-video-mpv--native-render-tiff-file ,sync-file 32 32)
                        (vopa-video-mpv--native-render-raw 32 32 rgb)
                        (vopa-video-mpv--native-render-raw 32 32 gray)))
          (should (equal (list call (apply (car call) player (cdr call))) (list call nil))))
        (should-not (file-exists-p sync-file))
        ;; Its prefix, size and pace stay those of the first start.
        (should (eq (vopa-video-mpv--native-async-start player other 32 32 1) t))
        (should (eq (vopa-video-mpv--native-set-property player "pause" nil) t))
        (let ((first (async-test-take player)))
          (should (string-prefix-p prefix (nth 1 first)))
          (should (equal (async-test-tiff-size (nth 1 first)) '(160 120)))
          ;; Still unpaced: more files than FPS 1 could make in the window.
          (let* ((result (async-test-count-files (list player) (list (nth 2 first)) 2
                                                 (async-test-above-floors '(nil))))
                 (most-at-fps-1 (cdr (async-test-pace-bounds 1 (car result)))))
            (should (> (cadr result) most-at-fps-1))))
        (should-not (async-test-ring-left other))))))

(ert-deftest async-test-buffers-are-ready-before-the-first-frame ()
  "The worker makes its buffers for the first size before any frame has
come, their pages touched: the first file waits for no allocation.
Nothing is loaded here, so no frame comes at all."
  (vopa-test-load-module)
  (async-test-with-dir dir
    (vopa-test-with-player (player)
      (let ((before (vopa-test-rss-kb)))
        ;; 64 MB of frame and 48 MB of TIFF at 4096x4096.
        (should (eq (vopa-video-mpv--native-async-start player (concat dir "ring") 4096 4096) t))
        (should (vopa-test-wait (lambda () (> (- (vopa-test-rss-kb) before) (* 100 1024)))))
        (should-not (vopa-video-mpv--native-async-take player))))))

;; Test builds only: the worker's render and encode allocate their buffers
;; when the size grows, and a failure there drops just that frame.
(ert-deftest async-test-worker-survives-allocation-failure ()
  (vopa-test-load-module)
  (skip-unless (fboundp 'vopa-video-mpv--test-fail-alloc-after))
  (async-test-with-dir dir
    (let ((prefix (concat dir "ring")))
      (vopa-test-with-player (player)
        (async-test-paused-at player '(160 120))
        (should (eq (vopa-video-mpv--native-async-start player prefix 160 120) t))
        ;; (NTH-ALLOCATION W H): the frame buffer fails before libmpv
        ;; renders, so nothing at all follows.  The output buffer fails
        ;; after libmpv rendered at the new size, which makes libmpv redraw
        ;; once: that file may come, and like every file it is whole.
        (dolist (row '((1 320 240) (2 480 360)))
          (pcase-let ((`(,nth ,w ,h) row))
            (vopa-video-mpv--test-fail-alloc-after nth)
            (should (eq (vopa-video-mpv--native-async-resize player w h) t))
            (let ((after (async-test-settle player)))
              (if (= nth 1)
                  (should (equal (list row after) (list row nil)))
                (when after
                  (should (equal (list row (async-test-tiff-size (nth 1 after)))
                                 (list row (list w h)))))))
            (vopa-video-mpv--test-fail-alloc-after 0)
            (should (eq (vopa-video-mpv--native-async-resize player w h) t))
            (let ((take (async-test-take player)))
              (should (equal (list row (async-test-tiff-size (nth 1 take)))
                             (list row (list w h)))))
            (async-test-settle player)))))))

(ert-deftest async-test-argument-checks ()
  (vopa-test-load-module)
  (async-test-with-dir dir
    (let* ((prefix (concat dir "ring"))
           ;; "é" is two bytes: the limit counts bytes.
           (long (concat prefix (make-string (/ (- 495 (string-bytes prefix)) 2) ?é)
                         (make-string (% (- 495 (string-bytes prefix)) 2) ?x))))
      (should (= (string-bytes long) 495))
      (vopa-test-with-player (player)
        (dolist (args `((,(concat long "x") 16 16) (,(concat long "é") 16 16)
                        (,prefix 0 16) (,prefix 16 0) (,prefix 8193 16) (,prefix 16 8193)
                        (,prefix -1 16) (,prefix ,(- (expt 2 32) 1) 16)))
          (should (equal (list args (apply #'vopa-video-mpv--native-async-start player args))
                         (list args nil)))
          (should-not (vopa-video-mpv--native-async-resize player 16 16)))
        (should-error (vopa-video-mpv--native-async-start player 42 16 16)
                      :type 'wrong-type-argument)
        (should-not (vopa-video-mpv--native-async-take player))
        (should-not (vopa-video-mpv--native-async-resize player 16 16))
        ;; Not started, so the main thread still owns the render context.
        (async-test-load player)
        (should (vopa-test-wait (lambda () (vopa-video-mpv--native-frame-ready-p player))))
        (should (vopa-video-mpv--native-render-ppm player 16 16))
        ;; The limits themselves are accepted.  No file can have this long a
        ;; name, so each frame is dropped at the write.
        (should (eq (vopa-video-mpv--native-async-start player long 8192 1 0) t)))
      (dolist (args `((,prefix 1 8192 -1) (,prefix 16 16 121)
                      (,prefix ,(+ (expt 2 32) 16) 16 nil)))
        (vopa-test-with-player (player)
          (should (equal (list args (apply #'vopa-video-mpv--native-async-start player args))
                         (list args t)))))
      (vopa-test-with-player (player)
        (should (eq (vopa-video-mpv--native-async-start player prefix 32 32) t))
        (async-test-load player)
        (async-test-take player)
        (dolist (size `((0 16) (16 0) (8193 16) (16 8193) (-5 16)))
          (should (equal (list size (apply #'vopa-video-mpv--native-async-resize player size))
                         (list size nil))))
        ;; Sizes are the low 32 bits of the integer.
        (should (eq (vopa-video-mpv--native-async-resize player (+ (expt 2 32) 24) 8) t))
        (should (vopa-test-wait (lambda ()
                                  (let ((take (vopa-video-mpv--native-async-take player)))
                                    (and take (equal (async-test-tiff-size (nth 1 take))
                                                     '(24 8))))))))
      (should-not (directory-files dir nil "\\.tif\\'")))))

(defun async-test-count-files (players seqs seconds &optional enough)
  "SEQ growth of each of PLAYERS over at least SECONDS, polling every 10 ms.
SEQS are the players' latest SEQ values so far.  With ENOUGH, a function
of the elapsed time and the counts so far, the window goes on until it
returns non-nil, for a minute at most: a loaded machine can hold a
worker back for seconds.  Return (ELAPSED . COUNTS), ELAPSED being the
window actually measured."
  (let* ((latest (vconcat seqs))
         (poll (lambda ()
                 (seq-do-indexed
                  (lambda (player i)
                    (let ((take (vopa-video-mpv--native-async-take player)))
                      (when take (aset latest i (nth 2 take)))))
                  players))))
    (funcall poll)
    (let* ((start (copy-sequence latest))
           (begun (float-time))
           (deadline (+ begun seconds))
           (last-chance (+ begun 60))
           (counts (lambda () (append (seq-mapn #'- latest start) nil))))
      (while (and (< (float-time) last-chance)
                  (or (< (float-time) deadline)
                      (and enough (not (funcall enough (- (float-time) begun) (funcall counts))))))
        (sleep-for 0.01)
        (funcall poll))
      (cons (- (float-time) begun) (funcall counts)))))

(defun async-test-above-floors (fpss)
  "A function of elapsed time and counts: non-nil when each worker, paced at
the FPS of its place in FPSS, made at least its least count."
  (lambda (elapsed counts)
    (cl-every (lambda (fps count) (>= count (car (async-test-pace-bounds fps elapsed))))
              fpss counts)))

(defun async-test-pace-bounds (fps elapsed)
  "(LEAST . MOST) files a worker paced at FPS may make in ELAPSED seconds.
Unpaced workers (FPS nil or out of range) must at least beat FPS 1's most:
no more, since a loaded machine slows them to its own pace."
  (if (and fps (<= 1 fps 120))
      ;; The cap is what is checked (one file may be in flight at each end
      ;; of the window).  A loaded machine, say under TSan, can starve a
      ;; worker to any rate, so the floor only shows that it keeps going
      ;; (the window lasts until it has: `async-test-above-floors'); the
      ;; unit tests check the held-back frame's timing exactly.
      (cons 1 (ceiling (+ (* fps elapsed) 2)))
    (cons (1+ (ceiling (+ elapsed 2))) nil)))

(ert-deftest async-test-pacing ()
  "FPS caps the rate even when libmpv announces frames faster."
  (vopa-test-load-module)
  (async-test-with-dir dir
    ;; (FPS SOURCE-RATE): bounds follow from the window actually measured.
    (let* ((cases '((nil 30) (121 30) (4 60) (1 60)))
           (players (mapcar (lambda (_) (vopa-test-create)) cases)))
      (unwind-protect
          (progn
            (should (seq-every-p #'identity players))
            (seq-do-indexed
             (lambda (row i)
               (let ((player (nth i players)))
                 (should (eq (vopa-video-mpv--native-async-start
                              player (format "%sp%d" dir i) 160 120 (nth 0 row))
                             t))
                 (async-test-load player (nth 1 row))))
             cases)
            (let* ((result (async-test-count-files
                            players
                            (mapcar (lambda (player) (nth 2 (async-test-take player))) players)
                            2 (async-test-above-floors (mapcar #'car cases))))
                   (elapsed (car result)))
              (seq-mapn (lambda (row count)
                          (let ((bounds (async-test-pace-bounds (car row) elapsed)))
                            (should (equal (list row count bounds
                                                 (and (>= count (car bounds))
                                                      (or (null (cdr bounds))
                                                          (<= count (cdr bounds)))))
                                           (list row count bounds t)))))
                        cases (cdr result))))
        (mapc #'vopa-video-mpv--native-destroy players)))
    (should-not (directory-files dir nil "\\.tif\\'"))))

;; The package starts the ring before the video's rate and size are known.
(ert-deftest async-test-resize-sets-pace-and-take-tells-size ()
  "A resize with FPS paces a running worker from then on; a take gives the
size its file was rendered at, which a resize changes only for later files."
  (vopa-test-load-module)
  (async-test-with-dir dir
    (vopa-test-with-player (player)
      (should (eq (vopa-video-mpv--native-async-start player (concat dir "ring") 160 120) t))
      (async-test-load player 60)
      (let ((take (async-test-take player)))
        (should (equal (nthcdr 3 take) '(160 120))))
      (should (eq (vopa-video-mpv--native-async-resize player 96 72 1) t))
      (let ((take (vopa-test-wait
                   (lambda ()
                     (let ((take (vopa-video-mpv--native-async-take player)))
                       (when take
                         (should (equal (async-test-tiff-size (nth 1 take)) (nthcdr 3 take))))
                       (and (equal (nthcdr 3 take) '(96 72)) take))))))
        (should take)
        (let* ((result (async-test-count-files (list player) (list (nth 2 take)) 2))
               (bounds (async-test-pace-bounds 1 (car result))))
          (should (<= (cadr result) (cdr bounds))))))))

;; On the fake, which can stop reporting frames new: real libmpv does so
;; about 200 ms after a frame, so at FPS 1 every frame it announces is held
;; back longer than that.
(ert-deftest async-test-held-back-frame-is-rendered ()
  "A frame held back by the pace is rendered when its period ends, even when
libmpv no longer reports it new; a frame announced after the period, which
is not held back, is skipped when libmpv calls it old."
  (vopa-test-load-module)
  (async-test-with-dir dir
    (should
     (equal
      (control-helpers-on-fake
       `(let* ((player (vopa-test-create))
               (seq-of (lambda (take) (and take (nth 2 take))))
               (take (lambda () (funcall seq-of (vopa-test-wait
                                                 (lambda ()
                                                   (vopa-video-mpv--native-async-take player))
                                                 20))))
               (announce (lambda (count us)
                           (vopa-video-mpv--native-command
                            player (list "fake-announce" (number-to-string count) us)))))
          (vopa-video-mpv--native-async-start player ,(concat dir "ring") 16 16 1)
          (funcall announce 1 "0")
          (let ((first (funcall take)))
            (vopa-video-mpv--native-command player '("fake-update-flags" "0"))
            ;; Announced well within the period that the first render began.
            (funcall announce 10 "20000")
            (let ((held (funcall take)))
              ;; Past the period, a frame that is not new is skipped.
              (sleep-for 1.5)
              (vopa-video-mpv--native-async-take player)
              (funcall announce 1 "0")
              (sleep-for 0.5)
              (prog1 (list first held
                           (funcall seq-of (vopa-video-mpv--native-async-take player)))
                (vopa-video-mpv--native-destroy player))))))
      '(1 2 nil)))
    (should-not (directory-files dir nil "\\.tif\\'"))))

(ert-deftest async-test-teardown-unlinks-exactly-the-ring ()
  "Destroy and garbage collection remove the 12 ring names and nothing else;
a player that never ran a worker removes nothing."
  (vopa-test-load-module)
  (async-test-with-dir dir
    (let* ((decoys (append (mapcar (lambda (n) (format "%s-%d.tif" dir n)) (number-sequence 0 11))
                           (list (concat dir "ring-12.tif") (concat dir "ring.tif"))))
           (default-directory dir)
           (result
            (vopa-test-emacs
             nil
             `(progn
                (module-load ,vopa-test-module)
                (dolist (file ',decoys) (write-region "" nil file))
                (defun play (started)
                  (let ((player (vopa-video-mpv--native-create '(("ao" . "null")))))
                    (when started
                      (vopa-video-mpv--native-async-start player ,(concat dir "ring") 32 32))
                    ;; A failed start leaves the player not started.
                    (vopa-video-mpv--native-async-start player "" 0 0)
                    (vopa-video-mpv--native-command
                     player '("loadfile" ,(async-test-source 60 "64x48")))
                    (let ((deadline (+ (float-time) 20)))
                      (while (and (< (float-time) deadline)
                                  (not (if started
                                           (vopa-video-mpv--native-async-take player)
                                         (vopa-video-mpv--native-frame-ready-p player))))
                        (sleep-for 0.01)))
                    (unless started (vopa-video-mpv--native-render-ppm player 32 32))
                    nil))
                ;; Never started, destroyed and collected.
                (let ((player (vopa-video-mpv--native-create '(("ao" . "null")))))
                  (vopa-video-mpv--native-destroy player))
                (play nil)
                (dotimes (_ 3) (garbage-collect))
                (let ((never (seq-filter #'file-exists-p ',decoys)))
                  ;; Started, then collected without a destroy.
                  (play t)
                  (let ((ring (directory-files ,dir nil "\\`ring-\\([0-9]\\|1[01]\\)\\.tif\\'"))
                        (deadline (+ (float-time) 20)))
                    ;; Emacs scans the C stack conservatively, so a dead
                    ;; reference can outlive a few collections: collect
                    ;; until the ring is gone, with sleeps between that
                    ;; overwrite the stack.
                    (while (and (< (float-time) deadline)
                                (> (length (directory-files ,dir nil "\\.tif\\'"))
                                   ,(length decoys)))
                      (garbage-collect)
                      (sleep-for 0.05))
                    (prin1 (list (length never) (length ring)
                                 (directory-files ,dir nil "\\.tif\\'")))))))))
      (should (equal (car result) 0))
      (pcase-let ((`(,never ,ring ,left) (cdr result)))
        (should (= never 14))
        (should (> ring 0))
        (should (equal left (sort (mapcar #'file-name-nondirectory decoys) #'string<)))))))

(ert-deftest async-test-stress-many-players ()
  "Players started, played and destroyed in a loop leave nothing behind."
  (vopa-test-load-module)
  (async-test-with-dir dir
    (let ((threads (vopa-test-thread-count))
          (rounds (if async-test-tsan 20 50)))
      (dotimes (i rounds)
        (let ((player (vopa-test-create))
              (prefix (format "%sp%d" dir i)))
          (should player)
          (should (eq (vopa-video-mpv--native-async-start player prefix 64 48 (and (= (% i 3) 1) 30))
                      t))
          (async-test-load player 60 "64x48")
          ;; Some go before their first frame, some mid-stream.
          (unless (= (% i 3) 0)
            (should (async-test-take player)))
          (vopa-video-mpv--native-destroy player)
          (should (equal (list i (async-test-ring-left prefix)) (list i nil)))))
      (should-not (directory-files dir nil "\\.tif\\'"))
      (should (vopa-test-wait (lambda () (<= (vopa-test-thread-count) threads))))
      (garbage-collect)
      (should-not (vopa-test-leak-check)))))

(ert-deftest async-test-stress-resize-while-playing ()
  "Resizing over and over while frames flow: every file is whole, the last
size wins, nothing is left behind."
  (vopa-test-load-module)
  (async-test-with-dir dir
    (let ((prefix (concat dir "ring"))
          (rounds (if async-test-tsan 400 1000))
          (taken 0))
      (vopa-test-with-player (player)
        (should (eq (vopa-video-mpv--native-async-start player prefix 64 48) t))
        (async-test-load player 60 "64x48")
        (async-test-take player)
        (dotimes (i rounds)
          (should (eq (vopa-video-mpv--native-async-resize
                       player (+ 16 (* 4 (% i 50))) (+ 16 (* 4 (% i 30))))
                      t))
          (when (= (% i 10) 0)
            (let ((take (vopa-video-mpv--native-async-take player)))
              (when take
                (setq taken (1+ taken))
                (should (async-test-tiff-size (nth 1 take))))))
          (sleep-for 0.001))
        (should (> taken 0))
        (should (eq (vopa-video-mpv--native-async-resize player 200 100) t))
        (should (vopa-test-wait
                 (lambda ()
                   (let ((take (vopa-video-mpv--native-async-take player)))
                     (and take (equal (async-test-tiff-size (nth 1 take)) '(200 100)))))))
        (vopa-video-mpv--native-destroy player)
        (should-not (directory-files dir nil "\\.tif\\'"))))))

(defun async-test-blocked-fatal-signals ()
  "(THREAD-NAME SIGNAL) for each thread of this process that blocks one of
SIGILL, SIGBUS, SIGFPE or SIGSEGV, which Linux would turn into a kill that
skips Emacs's fatal-signal handler."
  (let (found)
    (dolist (task (directory-files "/proc/self/task" nil "\\`[0-9]+\\'"))
      (ignore-error file-error
        (with-temp-buffer
          (insert-file-contents (format "/proc/self/task/%s/status" task))
          (let* ((name (and (re-search-forward "^Name:\t\\(.*\\)$" nil t) (match-string 1)))
                 (mask (and (re-search-forward "^SigBlk:\t\\([0-9a-f]+\\)$" nil t)
                            (string-to-number (match-string 1) 16))))
            (dolist (signal '((4 . SIGILL) (7 . SIGBUS) (8 . SIGFPE) (11 . SIGSEGV)))
              (when (and mask (/= 0 (logand mask (ash 1 (1- (car signal))))))
                (push (list name (cdr signal)) found)))))))
    found))

(ert-deftest async-test-worker-leaves-fatal-signals-unblocked ()
  "While the worker renders, no thread blocks a synchronous signal."
  ;; ThreadSanitizer's own background thread blocks every signal.
  (skip-unless (not async-test-tsan))
  (vopa-test-load-module)
  (async-test-with-dir dir
    (vopa-test-with-player (player)
      (async-test-load player)
      (should (vopa-video-mpv--native-async-start player (concat dir "ring") 64 48))
      (should (async-test-take player))
      (should (equal (async-test-blocked-fatal-signals) nil)))))

(provide 'async-test)
;;; async-test.el ends here
