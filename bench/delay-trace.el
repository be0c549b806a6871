;;; delay-trace.el --- What held process output back, for bench/package-bench  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded with `bench/package-bench --load bench/delay-trace.el' (with or
;; after bench/frame-trace.el).  It keeps a timeline of what ran on
;; Emacs's thread: the refreshes (`vopa-video-mpv--tick'), the redisplays
;; they pay for, collections taken in their pauses, garbage collections,
;; the server's filter (`emacsclient') and the starts of redisplays (R).  For the three
;; latest arrivals of the probe's clock over the measuring time, it writes
;; to REPORT.delay what ran between the stamp and its arrival: each
;; stretch as NAME:MS, in order, and the time none of them account for.

;;; Code:

(require 'cl-lib)
(require 'seq)
(require 'subr-x)

(defvar vopa-delay--events nil
  "Recent stretches, newest first: (NAME START END).")
(defvar vopa-delay--worst nil
  "The latest arrivals: (LATENESS TEXT), latest first, at most three.")
(defvar vopa-delay--measuring nil)

(defun vopa-delay--note (name start end)
  "Note that NAME ran from START to END."
  (push (list name start end) vopa-delay--events)
  ;; Two seconds are plenty: output is never held that long here.
  (let ((cut (- end 2.0)) (tail vopa-delay--events))
    (while (and (cdr tail) (> (nth 2 (cadr tail)) cut))
      (setq tail (cdr tail)))
    (setcdr tail nil)))

(defun vopa-delay--timed (name)
  "Advice noting each call of a function as a stretch named NAME."
  (lambda (function &rest args)
    (let ((start (float-time)))
      (unwind-protect (apply function args)
        (vopa-delay--note name start (float-time))))))

(advice-add 'vopa-video-mpv--tick :around (vopa-delay--timed "tick") '((name . vopa-delay)))
(advice-add 'vopa-video-mpv--collect :around (vopa-delay--timed "collect") '((name . vopa-delay)))
(advice-add 'redisplay :around (vopa-delay--timed "redisplay") '((name . vopa-delay)))
(advice-add 'server-process-filter :around (vopa-delay--timed "server") '((name . vopa-delay)))
(when (fboundp 'vopa-video-mpv--render-cells)
  (advice-add 'vopa-video-mpv--render-cells :around (vopa-delay--timed "render") '((name . vopa-delay))))

(defvar vopa-delay--gc-mark (cons 0 0.0)
  "`gcs-done' and `gc-elapsed' at the last collection seen.")
(add-hook 'post-gc-hook
          (lambda ()
            (let ((now (float-time)) (spent (- gc-elapsed (cdr vopa-delay--gc-mark))))
              (setq vopa-delay--gc-mark (cons gcs-done gc-elapsed))
              (vopa-delay--note "gc" (- now spent) now))))

;; Emacs's own redisplay: only its start is seen (a timer to see its end
;; would always be due, and keep Emacs from reading output at all), as a
;; stretch of no length; the time up to the next one noted is unaccounted.
(defvar vopa-delay--in-own nil)
(add-hook 'pre-redisplay-functions
          (lambda (_window)
            (let ((now (float-time)))
              ;; Called for each window: one mark a redisplay.
              (unless (and vopa-delay--in-own (< (- now vopa-delay--in-own) 0.001))
                (vopa-delay--note "R" now now))
              (setq vopa-delay--in-own now))))

(defun vopa-delay--account (from to)
  "What ran between FROM and TO, as text."
  (let ((covered 0.0) (parts nil))
    (dolist (event (reverse vopa-delay--events))
      (pcase-let ((`(,name ,start ,end) event))
        ;; What ran just before is shown too, uncounted.
        (when (and (> end (- from 0.06)) (< start to))
          (let ((ms (* 1000 (max 0.0 (- (min end to) (max start from))))))
            (unless (member name '("redisplay" "render" "gc"))
              (setq covered (+ covered ms)))
            (push (if (equal name "R") (format "R@%.0f" (* 1000 (- start from)))
                    (format "%s:%.0f@%.0f" name ms (* 1000 (- start from))))
                  parts)))))
    (format "%s unaccounted:%.0f" (string-join (nreverse parts) " ")
            (- (* 1000 (- to from)) covered))))

(advice-add 'vopa-probe--filter :before
            (lambda (_process output)
              (when vopa-delay--measuring
                (let ((now (float-time)))
                  (dolist (line (split-string output "\n" t))
                    (let* ((stamp (string-to-number line))
                           (late (* 1000 (- now stamp))))
                      (when (or (< (length vopa-delay--worst) 3)
                                (> late (car (car (last vopa-delay--worst)))))
                        (setq vopa-delay--worst
                              (seq-take (sort (cons (list late (vopa-delay--account stamp now))
                                                    vopa-delay--worst)
                                              (lambda (a b) (> (car a) (car b))))
                                        3))))))))
            '((name . vopa-delay)))

(advice-add 'vopa-probe--sample :after
            (lambda (&rest _)
              (unless vopa-delay--measuring
                (setq vopa-delay--measuring t vopa-delay--worst nil)))
            '((name . vopa-delay)))

(advice-add 'vopa-probe--report :before
            (lambda (file _start)
              (write-region
               (mapconcat (lambda (entry) (format "late %.0f: %s" (car entry) (cadr entry)))
                          vopa-delay--worst "\n")
               nil (concat file ".delay") nil 'silent))
            '((name . vopa-delay)))

;;; delay-trace.el ends here
