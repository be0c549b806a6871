;;; memory.el --- Emacs's resident memory across video buffers  -*- lexical-binding: t; -*-

;;; Commentary:
;; Plays a 1920x1080 H.264 file in video buffers one after another with
;; the package's defaults, killing each buffer after a few seconds, and
;; prints Emacs's resident memory before the first, while each plays and
;; after each is killed, then where the memory left is (the largest
;; mappings and the threads).
;;
;;   emacs --batch -Q -L lisp -l bench/memory.el -f vopa-bench-memory
;;
;; In batch the package shows the background ring.  A graphical Emacs
;; uses the display the package chooses for its frame (the GPU overlay
;; where there is one) and prints to standard error:
;;
;;   xvfb-run -s '-screen 0 1920x1080x24' \
;;     emacs -Q -L lisp -l bench/memory.el -f vopa-bench-memory
;;
;; The environment gives the module (VOPA_VIDEO_MPV_MODULE, default
;; build/vopa-video-mpv.so), the number of videos (VOPA_BENCH_VIDEOS,
;; default 8) and extra libmpv options as NAME=VALUE words
;; (VOPA_BENCH_MPV_OPTIONS, for example "vd-lavc-threads=0" for libmpv's
;; own thread count); VOPA_BENCH_METHOD forces a display method.
;;
;; A video started right after a kill runs while the reaper still ends
;; the old player's libmpv instance.  `vopa-bench-memory-back-to-back'
;; measures what that costs: in alternated rounds it plays a video, kills
;; it and plays the next one at once, or only once the reaper is done,
;; and prints the peak resident memory while the second one plays, and
;; their ratio:
;;
;;   emacs --batch -Q -L lisp -l bench/memory.el -f vopa-bench-memory-back-to-back

;;; Code:

(require 'cl-lib)
(require 'seq)
(require 'subr-x)
(eval-and-compile
  (load (expand-file-name "common.el" (file-name-directory (or load-file-name byte-compile-current-file)))
        nil t))

(defun vopa-bench-status-mb (field)
  "FIELD of Emacs's /proc/self/status (in kB there), in MB."
  (with-temp-buffer
    (insert-file-contents "/proc/self/status")
    (re-search-forward (concat "^" field ":[ \t]*\\([0-9]+\\)"))
    (/ (string-to-number (match-string 1)) 1024.0)))

(defun vopa-bench-rss ()
  "Emacs's resident memory in MB."
  (vopa-bench-status-mb "VmRSS"))

(defun vopa-bench-mappings ()
  "Resident memory by mapped file (anonymous ones by their name), in MB.
A file's pages written by this process (relocations, data) count under
its name followed by \" (written)\"; the rest are clean, shared with the
page cache.  A list of (NAME . MB), largest first."
  (let ((table (make-hash-table :test #'equal)) name result)
    (with-temp-buffer
      ;; insert-file-contents stops early on a long /proc file.
      (call-process "cat" nil t nil (format "/proc/%d/smaps" (emacs-pid)))
      (goto-char (point-min))
      (while (not (eobp))
        (cond ((looking-at "^\\([0-9a-f]+\\)-[0-9a-f]+ [^ \n]+ [^ \n]+ [^ \n]+ [^ \n]+ *\\(.*\\)$")
               (setq name (cond ((not (string-empty-p (match-string 2))) (match-string 2))
                                ;; glibc's thread arenas start on 64 MB boundaries.
                                ((zerop (% (string-to-number (match-string 1) 16) (* 64 1024 1024)))
                                 "[arena]")
                                (t "[anon]"))))
              ((looking-at "^Rss:[ \t]+\\([0-9]+\\)")
               (cl-incf (gethash name table 0) (string-to-number (match-string 1))))
              ((and (looking-at "^\\(?:Private\\|Shared\\)_Dirty:[ \t]+\\([0-9]+\\)")
                    (string-prefix-p "/" name))
               (let ((kb (string-to-number (match-string 1))))
                 (cl-decf (gethash name table 0) kb)
                 (cl-incf (gethash (concat name " (written)") table 0) kb))))
        (forward-line 1)))
    (maphash (lambda (key kb) (push (cons key (/ kb 1024.0)) result)) table)
    (sort result (lambda (a b) (> (cdr a) (cdr b))))))

(defun vopa-bench-threads ()
  "The names of this Emacs's threads, each with its count, most first."
  (let (counts)
    (dolist (task (directory-files "/proc/self/task" t "\\`[0-9]+\\'"))
      (let ((name (with-temp-buffer
                    (insert-file-contents (expand-file-name "comm" task))
                    (string-trim (buffer-string)))))
        (cl-incf (alist-get name counts 0 nil #'equal))))
    (sort counts (lambda (a b) (> (cdr a) (cdr b))))))

(defun vopa-bench-where (&optional since)
  "Print where this Emacs's resident memory is: largest mappings, threads.
With SINCE, mappings from an earlier call, print the largest growths
against it instead.  Return the mappings."
  (let* ((now (vopa-bench-mappings))
         (shown (if since
                    (sort (mapcar (lambda (m) (cons (car m) (- (cdr m) (alist-get (car m) since 0 nil #'equal))))
                                  now)
                          (lambda (a b) (> (cdr a) (cdr b))))
                  now)))
    (vopa-bench-say "%s: %s" (if since "largest growths" "largest mappings")
                    (mapconcat (lambda (m) (format "%s %+.1f" (file-name-nondirectory (car m)) (cdr m)))
                               (seq-take shown 10) ", "))
    (let (kinds)
      (dolist (m shown)
        (cl-incf (alist-get (cond ((not (string-prefix-p "/" (car m))) (car m))
                                  ((string-suffix-p " (written)" (car m)) "mapped files, written")
                                  (t "mapped files, clean"))
                            kinds 0 nil #'equal)
                 (cdr m)))
      (vopa-bench-say "by kind: %s"
                      (mapconcat (lambda (k) (format "%s %+.1f" (car k) (cdr k)))
                                 (sort kinds (lambda (a b) (> (cdr a) (cdr b)))) ", ")))
    (vopa-bench-say "threads: %s"
                    (mapconcat (lambda (c) (format "%s x%d" (car c) (cdr c))) (vopa-bench-threads) ", "))
    now))

(defun vopa-bench-reset-peak ()
  "Start the kernel's count of the highest resident memory afresh."
  (write-region "5" nil "/proc/self/clear_refs" nil 'silent))

(defun vopa-bench-peak ()
  "The highest resident memory since `vopa-bench-reset-peak', in MB."
  (vopa-bench-status-mb "VmHWM"))

(defun vopa-bench-play-for (file seconds)
  "Play FILE in a video buffer for SECONDS; return its peak RSS in MB."
  (vopa-bench-reset-peak)
  (let* ((buffer (vopa-video-mpv-play file))
         (session (buffer-local-value 'vopa-video-mpv--current buffer))
         (deadline (+ (float-time) seconds))
         (peak 0))
    (when noninteractive
      (vopa-video-mpv--resize session (vopa-bench-batch-box session)))
    (while (< (float-time) deadline)
      (if noninteractive (accept-process-output nil 0.05) (sit-for 0.05))
      (setq peak (max peak (vopa-bench-rss))))
    (vopa-bench-say "video shown by: %s" (vopa-video-mpv--session-method session))
    (kill-buffer buffer)
    (max peak (vopa-bench-peak))))

(defun vopa-bench-settle ()
  "Collect garbage and let Emacs (and the module's threads) go idle.
Killed players' libmpv instances end off Emacs's thread: wait for them."
  (garbage-collect)
  (while (and (fboundp 'vopa-video-mpv--native-teardowns-pending)
              (> (vopa-video-mpv--native-teardowns-pending) 0))
    (if noninteractive (accept-process-output nil 0.01) (sit-for 0.01)))
  (if noninteractive (accept-process-output nil 0.5) (sit-for 0.5)))

(defun vopa-bench-memory-setup (dir)
  "Make the video in DIR and load the package with the bench's options.
Return the file."
  (let ((file (vopa-bench-make-video dir 1920 1080 6))
        (method (or (getenv "VOPA_BENCH_METHOD") (and noninteractive "ring")))
        (extra (mapcar (lambda (word)
                         (let ((parts (split-string word "=")))
                           (cons (car parts) (mapconcat #'identity (cdr parts) "="))))
                       (split-string (or (getenv "VOPA_BENCH_MPV_OPTIONS") "")))))
    (require 'vopa-video-mpv)
    (vopa-bench-use-module)
    (setq vopa-video-mpv-mpv-options (cons '("ao" . "null") extra))
    (when method
      (setq vopa-video-mpv-display-method (intern method)))
    (vopa-video-mpv--load-module)
    (vopa-bench-settle)
    file))

(defun vopa-bench-memory-run ()
  "Print Emacs's resident memory across a series of video buffers."
  (let ((dir (make-temp-file "vopa-bench-memory-" t))
        (count (string-to-number (or (getenv "VOPA_BENCH_VIDEOS") "8"))))
    (unwind-protect
        (let ((file (vopa-bench-memory-setup dir)))
          (let ((before (vopa-bench-rss)) (mappings (vopa-bench-where)) after)
            (vopa-bench-say "before the first video: %.0f MB" before)
            (dotimes (i count)
              (let ((peak (vopa-bench-play-for file 3)))
                (vopa-bench-settle)
                (setq after (vopa-bench-rss))
                (vopa-bench-say "video %d: %.0f MB while playing, %.0f MB after its buffer is killed"
                                (1+ i) peak after)))
            (vopa-bench-where mappings)
            (vopa-bench-say "after every video buffer is killed: %.0f MB, %+.0f MB against before the first"
                            after (- after before))))
      (delete-directory dir t))))

(defun vopa-bench-memory-back-to-back-run ()
  "Print the peak memory of a video played right after a kill.
The same after the reaper is done, in alternated rounds, for a baseline."
  (let ((dir (make-temp-file "vopa-bench-memory-" t))
        (rounds (string-to-number (or (getenv "VOPA_BENCH_ROUNDS") "4")))
        (peaks (list (cons 'settled nil) (cons 'at-once nil))))
    (unwind-protect
        (let ((file (vopa-bench-memory-setup dir)))
          (vopa-bench-say "before the first video: %.0f MB" (vopa-bench-rss))
          (dotimes (i (* 2 rounds))
            (let ((kind (if (= (% (+ i (/ i 2)) 2) 0) 'settled 'at-once)))
              (vopa-bench-play-for file 3)
              (let* ((pending (vopa-video-mpv--native-teardowns-pending))
                     (peak (progn (when (eq kind 'settled) (vopa-bench-settle))
                                  (vopa-bench-play-for file 3))))
                (vopa-bench-settle)
                (push peak (alist-get kind peaks))
                (vopa-bench-say "round %d, next video %s: %d teardown(s) pending at the kill, peak %.0f MB, %.0f MB after"
                                (1+ (/ i 2)) (if (eq kind 'settled) "once the reaper is done" "at once")
                                pending peak (vopa-bench-rss)))))
          (let ((settled (apply #'max (alist-get 'settled peaks)))
                (at-once (apply #'max (alist-get 'at-once peaks))))
            (vopa-bench-say "peak while the next video plays: %.0f MB at once, %.0f MB once the reaper is done: %.3fx, %+.0f MB"
                            at-once settled (/ at-once settled) (- at-once settled))))
      (delete-directory dir t))))

(defun vopa-bench-memory-back-to-back ()
  "Run the back-to-back benchmark; in a graphical Emacs, once its frame is up."
  (vopa-bench-run-and-leave #'vopa-bench-memory-back-to-back-run))

(defun vopa-bench-memory ()
  "Run the benchmark; in a graphical Emacs, once its frame is up, then leave."
  (vopa-bench-run-and-leave #'vopa-bench-memory-run))

;;; memory.el ends here
