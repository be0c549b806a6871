;;; soak-test.el --- Many players at once for a long time  -*- lexical-binding: t; -*-

;;; Commentary:
;; Half the players on the background renderer, half on the synchronous
;; path, all playing test sources while random seeks, pauses, speed
;; changes, property reads and writes and event polls go to them.  Every
;; sample interval the process's resident memory, threads, open
;; descriptors and ring files are printed.  Run by tests/soak/soak, which
;; sets VOPA_SOAK_PLAYERS, VOPA_SOAK_SECONDS and VOPA_SOAK_SAMPLE and
;; runs Emacs in a scratch directory.
;;
;; A first round of the same players, destroyed again, warms libmpv,
;; Emacs and glibc up (glibc keeps much of the memory that libmpv's
;; threads freed); its after-state is the baseline.  Then: after warm-up
;; the samples stay flat, and once every player is destroyed threads,
;; descriptors and ring files are back at the baseline and memory within
;; `soak-rss-slack-kb' of it.

;;; Code:

(require 'vopa-test-helpers)
(require 'control-helpers)
(require 'seq)

(defconst soak-players (string-to-number (or (getenv "VOPA_SOAK_PLAYERS") "4")))
(defconst soak-seconds (string-to-number (or (getenv "VOPA_SOAK_SECONDS") "20")))
(defconst soak-sample-seconds (string-to-number (or (getenv "VOPA_SOAK_SAMPLE") "10")))

(defconst soak-rss-slack-kb (* (max 4 soak-players) 16 1024)
  "How far resident memory may stand above the baseline after a run, or a
late sample above the early ones: the allocator's arenas move with the
timing by tens of MB; a leak of frames or players grows without bound.")

(defconst soak-ring-players (/ (1+ soak-players) 2)
  "Players on the background renderer: each may hold a ring file open
for writing when a sample is taken.")

(defconst soak-thread-slack (* 2 soak-players)
  "How far a late sample's thread count may stand above the early ones:
libmpv starts and ends a few threads of its own as players seek (7 more
than the early sample for 4 players was seen in a loaded full test run,
under ThreadSanitizer); a leak grows without bound.")

(defconst soak-options '(("ao" . "null") ("vd-lavc-threads" . "1"))
  "Options of every soak player.")

(defun soak--count (dir &optional regexp)
  (length (directory-files dir nil (or regexp "\\`[^.]"))))

(defun soak--sample (label)
  "Print and return (RSS-KB THREADS FDS RING-FILES) under LABEL."
  (let ((sample (list (vopa-test-rss-kb) (vopa-test-thread-count)
                      (soak--count "/proc/self/fd") (soak--count "ring" "\\.tif\\'"))))
    (message "soak: %-10s rss %7d kB  threads %4d  fds %4d  ring files %3d" label
             (nth 0 sample) (nth 1 sample) (nth 2 sample) (nth 3 sample))
    sample))

(defun soak--player (index)
  "A new player playing a test source; even INDEX on the ring."
  (let ((player (vopa-video-mpv--native-create soak-options)))
    (should player)
    (should (eql 0 (vopa-video-mpv--native-command
                    player (list "loadfile" (format "av://lavfi:testsrc=size=%dx%d:rate=%d"
                                                    (+ 160 (random 320)) (+ 120 (random 240))
                                                    (+ 15 (random 46)))))))
    (when (= (% index 2) 0)
      (should (vopa-video-mpv--native-async-start player (format "ring/p%d" index)
                                                  (+ 64 (random 320)) (+ 48 (random 240)) 30)))
    (cons (= (% index 2) 0) player)))

(defun soak--take-ok (take)
  "Whether TAKE's file is there, as long as its size says."
  (pcase-let ((`(,_slot ,path ,_seq ,w ,h) take))
    (eql (file-attribute-size (file-attributes path)) (+ 128 (* w h 3)))))

(defun soak--act (entry)
  "One random action on ENTRY, a (RING . PLAYER); return a problem or nil."
  (let ((ring (car entry)) (player (cdr entry)))
    (pcase (random 10)
      ;; libmpv refuses a seek until the file is loaded (-12), which is
      ;; slow under the sanitizers.
      (0 (unless (member (vopa-video-mpv--native-command
                          player (list "seek" (number-to-string (random 20))
                                       (if (= (random 2) 0) "absolute" "relative")))
                         '(0 (-12 . "error running command")))
           "seek refused"))
      (1 (unless (eq t (vopa-video-mpv--native-set-property player "pause" (= (random 4) 0)))
           "pause refused"))
      (2 (unless (eq t (vopa-video-mpv--native-set-property
                        player "speed" (/ (+ 50 (random 150)) 100.0)))
           "speed refused"))
      (3 (vopa-video-mpv--native-get-property player "track-list") nil)
      (4 (unless (numberp (vopa-video-mpv--native-get-property player "speed" 'float))
           "speed unreadable"))
      (5 (vopa-video-mpv--native-poll-events player) nil)
      (6 (vopa-video-mpv--native-set-property player "volume" (random 100)) nil)
      (_ (if ring
             (let ((take (vopa-video-mpv--native-async-take player)))
               (cond ((and take (not (soak--take-ok take)))
                      (format "ring file %s missing or short" (nth 1 take)))
                     ((= (random 50) 0)
                      (unless (vopa-video-mpv--native-async-resize
                               player (+ 64 (random 320)) (+ 48 (random 240)))
                        "resize refused"))))
           (when (vopa-video-mpv--native-frame-ready-p player)
             (let* ((w (+ 32 (random 480))) (h (+ 24 (random 360)))
                    (image (pcase (random 3)
                             (0 (vopa-video-mpv--native-render-ppm player w h))
                             (1 (vopa-video-mpv--native-render-tiff player w h))
                             (_ (vopa-video-mpv--native-render-raw player w h 'gray)))))
               (unless image "render failed"))))))))

(defun soak--run (seconds label)
  "Drive `soak-players' players for SECONDS, sampling; destroy them.
Return (SAMPLES PROBLEMS), SAMPLES oldest first."
  (let* ((players (mapcar #'soak--player (number-sequence 0 (1- soak-players))))
         (start (float-time))
         (next-sample (+ start soak-sample-seconds))
         (samples nil) (problems nil))
    (while (< (float-time) (+ start seconds))
      (dolist (entry players)
        (let ((problem (soak--act entry)))
          (when problem (push problem problems))))
      (when (>= (float-time) next-sample)
        (push (soak--sample (format "%s %ds" label (round (- (float-time) start)))) samples)
        (setq next-sample (+ next-sample soak-sample-seconds)))
      (sleep-for 0.01))
    (dolist (entry players)
      (vopa-video-mpv--native-destroy (cdr entry)))
    (list (nreverse samples) problems)))

(defvar soak--threads nil
  "The process's threads before the first player: Emacs's own, and the
sanitizer runtime's where there is one.")

(defun soak--settle ()
  "Collect until only the threads of `soak--threads' are left."
  (vopa-test-wait (lambda () (garbage-collect)
                    (equal (control-helpers-thread-names) soak--threads))
                  30))

(ert-deftest soak-many-players ()
  (vopa-test-load-module)
  (random (or (getenv "VOPA_SOAK_SEED") "soak"))
  (make-directory "ring" t)
  (message "soak: %d players (%d on the ring) for %d s, a sample every %d s"
           soak-players soak-ring-players soak-seconds soak-sample-seconds)
  (setq soak--threads (control-helpers-baseline-threads))
  (soak--sample "start")
  ;; Long enough for the allocator to reach the run's high-water mark.
  (soak--run (max 10 (min 60 (/ soak-seconds 5))) "warm-up")
  (soak--settle)
  (pcase-let* ((baseline (soak--sample "baseline"))
               (`(,samples ,problems) (soak--run soak-seconds "run"))
               (_ (soak--settle))
               (after (soak--sample "after")))
    ;; Flat after warm-up: no sample after the first third stands above
    ;; the first third's highest by more than the slack.  Memory is judged
    ;; on the shipped module only: the sanitizers' shadow memory and
    ;; quarantine grow on their own, and ASan's leak check speaks instead.
    (let* ((third (max 1 (/ (length samples) 3)))
           (early (seq-take samples third))
           (late (seq-drop samples third)))
      (dolist (field (if vopa-test-sanitized '(1 2 3) '(0 1 2 3)))
        (let ((early-max (apply #'max (mapcar (lambda (s) (nth field s)) early)))
              (slack (pcase field (0 soak-rss-slack-kb) (1 soak-thread-slack)
                            (2 soak-ring-players) (_ 0))))
          (dolist (sample late)
            (should (<= (nth field sample) (+ early-max slack)))))))
    (message "soak: baseline -> highest -> after: rss %d -> %d -> %d kB, threads %d -> %d -> %d, fds %d -> %d -> %d, ring files %d -> %d -> %d; problems %S"
             (nth 0 baseline) (apply #'max (mapcar #'car samples)) (nth 0 after)
             (nth 1 baseline) (apply #'max (mapcar #'cadr samples)) (nth 1 after)
             (nth 2 baseline) (apply #'max (mapcar #'caddr samples)) (nth 2 after)
             (nth 3 baseline) (apply #'max (mapcar #'cadddr samples)) (nth 3 after)
             problems)
    (should (equal (control-helpers-thread-names) soak--threads))
    (should (= (nth 1 after) (nth 1 baseline)))
    (should (= (nth 2 after) (nth 2 baseline)))
    (should (= (nth 3 after) 0))
    (unless vopa-test-sanitized
      (should (<= (nth 0 after) (+ (nth 0 baseline) soak-rss-slack-kb))))
    (should-not problems)
    (should-not (vopa-test-leak-check))))

(provide 'soak-test)
;;; soak-test.el ends here
