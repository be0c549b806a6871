;;; frame-trace.el --- Where a refresh's time goes, for bench/package-bench  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded with `bench/package-bench --load bench/frame-trace.el'.  Over the
;; bench's measuring time it times, per picture drawn, the refresh and its
;; parts with advice, counts what they cons and what Emacs writes (to the
;; terminal, mostly: /proc's wchar), and writes one line to REPORT.trace,
;; which the script prints after the report:
;;   refresh   ms of `vopa-video-mpv--tick' a picture
;;   redisplay ms of the `redisplay' the refresh pays for
;;   render    ms of the module's `render-cells' (half blocks)
;;   paint     ms of putting the changed lines' faces on
;;   gc        ms of garbage collection a picture, wherever it fell
;;   worst     the slowest refresh, ms, and the collection inside it
;;   lines, runs  changed lines and their face runs a picture (half blocks)
;;   faces     new cell faces made a picture (colour pairs Emacs realizes;
;;             less when the package dropped its faces meanwhile)
;;   cons, intervals, chars, strings, vector-cells, floats  conses, text
;;             property intervals, string bytes, strings, vector slots
;;             and floats made a picture
;;   written   bytes Emacs wrote a picture
;;   detail    the half-block detail levels the pictures were drawn at,
;;             each with its count (0 = a colour a cell), where the
;;             package has levels

;;; Code:

(require 'cl-lib)

(defvar vopa-probe--frames)
(defvar vopa-video-mpv--cell-faces)

(defvar vopa-trace--times (make-hash-table :test 'eq)
  "Seconds spent in each traced function since the measurement began.")
(defvar vopa-trace--start nil
  "Counters when the measurement began, or nil before it.")
(defvar vopa-trace--worst '(0 0)
  "The slowest refresh so far and the collection inside it, in seconds.")
(defvar vopa-trace--lines 0)
(defvar vopa-trace--runs 0)
(defvar vopa-trace--details nil
  "Pictures drawn at each level of detail: an alist.")

(defun vopa-trace--wchar ()
  "Bytes this process has written, from /proc."
  (with-temp-buffer
    (insert-file-contents (format "/proc/%d/io" (emacs-pid)))
    (re-search-forward "^wchar: \\([0-9]+\\)")
    (string-to-number (match-string 1))))

(defun vopa-trace--counters ()
  "What the trace counts, now."
  (list gc-elapsed cons-cells-consed intervals-consed string-chars-consed
        (vopa-trace--wchar)
        (if (boundp 'vopa-video-mpv--cell-faces) (hash-table-count vopa-video-mpv--cell-faces) 0)
        vopa-probe--frames vector-cells-consed floats-consed strings-consed))

(defun vopa-trace--time (name)
  "Add the time spent in NAME to `vopa-trace--times'."
  (advice-add name :around
              (lambda (function &rest args)
                (let ((start (float-time)))
                  (unwind-protect (apply function args)
                    (puthash name (+ (- (float-time) start) (gethash name vopa-trace--times 0.0))
                             vopa-trace--times))))
              '((name . vopa-trace))))

(dolist (name '(redisplay vopa-video-mpv--render-cells vopa-video-mpv--paint-cells))
  (vopa-trace--time name))

(advice-add 'vopa-video-mpv--tick :around
            (lambda (tick &rest args)
              (let ((start (float-time)) (gc gc-elapsed))
                (unwind-protect (apply tick args)
                  (let ((spent (- (float-time) start)))
                    (puthash 'tick (+ spent (gethash 'tick vopa-trace--times 0.0)) vopa-trace--times)
                    (when (and vopa-trace--start (> spent (car vopa-trace--worst)))
                      (setq vopa-trace--worst (list spent (- gc-elapsed gc))))))))
            '((name . vopa-trace)))

(defun vopa-trace--line-runs (line)
  "Runs of one face of LINE: (TEXT . RUNS), or a string the module painted."
  (if (consp line)
      (/ (length (cdr line)) 2)
    (let ((count 1) (pos 0))
      (while (setq pos (next-single-property-change pos 'face line))
        (setq count (1+ count)))
      count)))

(advice-add 'vopa-video-mpv--paint-cells :before
            (lambda (_cells lines _width)
              (dotimes (row (length lines))
                (let ((line (aref lines row)))
                  (when line
                    (setq vopa-trace--lines (1+ vopa-trace--lines)
                          vopa-trace--runs (+ vopa-trace--runs (vopa-trace--line-runs line))))))
              (let ((session (car (bound-and-true-p vopa-video-mpv--sessions))))
                (when (and session (fboundp 'vopa-video-mpv--session-detail))
                  (let* ((level (vopa-video-mpv--session-detail session))
                         (entry (assq level vopa-trace--details)))
                    (if entry (setcdr entry (1+ (cdr entry)))
                      (push (cons level 1) vopa-trace--details))))))
            '((name . vopa-trace-count)))

;; Advice of one name replaces advice of that name: the timing above and
;; the count above have a name each.
;; The probe samples its counters when it begins measuring and when it
;; reports: the trace begins with the first and reports with the second.
(advice-add 'vopa-probe--sample :after
            (lambda (&rest _)
              (unless vopa-trace--start
                (clrhash vopa-trace--times)
                (setq vopa-trace--lines 0 vopa-trace--runs 0 vopa-trace--worst '(0 0) vopa-trace--details nil
                      vopa-trace--start (vopa-trace--counters))))
            '((name . vopa-trace)))

(advice-add 'vopa-probe--report :before
            (lambda (file _start)
              (let* ((now (vopa-trace--counters))
                     (delta (cl-mapcar #'- now vopa-trace--start))
                     (frames (max 1 (nth 6 delta)))
                     (ms (lambda (name) (/ (* 1000 (gethash name vopa-trace--times 0.0)) frames))))
                (write-region
                 (format (concat "refresh %.1f redisplay %.1f render %.1f paint %.1f gc %.1f"
                                 " worst %.0f (gc %.0f) lines %.0f runs %.0f faces %.1f"
                                 " cons %d intervals %d chars %d strings %d vector-cells %d floats %d written %d detail %S\n")
                         (funcall ms 'tick) (funcall ms 'redisplay)
                         (funcall ms 'vopa-video-mpv--render-cells) (funcall ms 'vopa-video-mpv--paint-cells)
                         (/ (* 1000 (nth 0 delta)) frames)
                         (* 1000 (nth 0 vopa-trace--worst)) (* 1000 (nth 1 vopa-trace--worst))
                         (/ vopa-trace--lines (float frames)) (/ vopa-trace--runs (float frames))
                         (/ (nth 5 delta) (float frames))
                         (/ (nth 1 delta) frames) (/ (nth 2 delta) frames)
                         (/ (nth 3 delta) frames) (/ (nth 9 delta) frames) (/ (nth 7 delta) frames)
                         (/ (nth 8 delta) frames) (/ (nth 4 delta) frames)
                         (sort (copy-sequence vopa-trace--details) (lambda (a b) (< (car a) (car b)))))
                 nil (concat file ".trace") nil 'silent)))
            '((name . vopa-trace)))

;;; frame-trace.el ends here
