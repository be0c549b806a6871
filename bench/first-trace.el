;;; first-trace.el --- Where the time to the first picture goes, for bench/package-bench  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded with `bench/package-bench --load bench/first-trace.el'.  For the
;; second after the measured video's `loadfile' it notes, in ms after
;; `loadfile': each refresh (start and end), the player's events, each
;; ring file taken (when the worker wrote it, from the file's time, and
;; whether it is black: rendered before libmpv had a frame), each
;; overlay placement, each redisplay, the first picture, and each output
;; of the bench's clock process with how late it came (the `opening'
;; figure is the worst of these).  It then writes them to REPORT.trace,
;; which the script prints after the report.  With --second only the
;; second video's are kept.

;;; Code:

(require 'cl-lib)

(defvar vopa-probe--loadfile-time)
(defvar vopa-probe--first)

(defvar vopa-first--log nil
  "What happened since `loadfile': a list of strings, newest first.")

(defvar vopa-first--timer nil
  "The timer that writes the notes, once armed.")

(defun vopa-first--ms (&optional time)
  "TIME (default now) in ms after `loadfile'."
  (* 1000 (- (float-time time) vopa-probe--loadfile-time)))

(defun vopa-first--note (format &rest args)
  "Note FORMAT with ARGS at the time since `loadfile', in its first second."
  (when (and vopa-probe--loadfile-time (< (vopa-first--ms) 1000))
    (unless vopa-first--timer
      (setq vopa-first--timer (run-with-timer 1.2 nil #'vopa-first--write)))
    (push (format "%6.1f %s" (vopa-first--ms) (apply #'format format args)) vopa-first--log)))

(defun vopa-first--write ()
  "Write the notes to REPORT.trace."
  (write-region (mapconcat #'identity
                           (cons (format "\nloadfile at %.4f" vopa-probe--loadfile-time)
                                 (reverse vopa-first--log))
                           "\n")
                nil (concat (getenv "VOPA_BENCH_REPORT") ".trace") nil 'silent))

(defmacro vopa-first--around (function before after)
  "Note BEFORE and AFTER around each call of FUNCTION."
  `(advice-add ',function :around
               (lambda (call &rest args)
                 (vopa-first--note ,before)
                 (prog1 (apply call args) (vopa-first--note ,after)))
               '((name . vopa-first))))

(vopa-first--around vopa-video-mpv--tick "tick" "tick end")
(vopa-first--around redisplay "redisplay" "redisplay end")

(advice-add 'vopa-video-mpv--events :filter-return
            (lambda (events)
              (dolist (event events)
                (unless (eq (plist-get event :event) 'property-change)
                  (vopa-first--note "event %s" (plist-get event :event))))
              events)
            '((name . vopa-first)))

(defun vopa-first--black-p (taken)
  "Non-nil when the middle row of the ring file that TAKEN names is all dark.
A render before libmpv has a frame is black."
  (pcase-let ((`(,file ,_ ,width ,height) taken))
    (with-temp-buffer
      (set-buffer-multibyte nil)
      ;; Uncompressed RGB after a 128-byte header.
      (let ((row (+ 128 (* 3 width (/ height 2)))))
        (insert-file-contents-literally file nil row (+ row (* 3 width))))
      (not (cl-some (lambda (byte) (> byte 40)) (buffer-string))))))

(advice-add 'vopa-video-mpv--ring-take :filter-return
            (lambda (taken)
              (when taken
                (vopa-first--note "take %s %sx%s%s, written at %.1f"
                                  (nth 1 taken) (nth 2 taken) (nth 3 taken)
                                  (if (vopa-first--black-p taken) " black" "")
                                  (vopa-first--ms (file-attribute-modification-time
                                                   (file-attributes (car taken))))))
              taken)
            '((name . vopa-first)))

(advice-add 'vopa-video-mpv--ring-size :before
            (lambda (_session width height) (vopa-first--note "ring-size %sx%s" width height))
            '((name . vopa-first)))

(advice-add 'vopa-video-mpv--gpu-place :before
            (lambda (_session _window x y width height show)
              (vopa-first--note "gpu-place %s %s %sx%s %s" x y width height show))
            '((name . vopa-first)))

(advice-add 'vopa-probe--note-first :after
            (lambda () (vopa-first--note "first picture"))
            '((name . vopa-first)))

(advice-add 'vopa-probe--filter :before
            (lambda (_process output)
              (let ((stamp (string-to-number (car (split-string output "\n" t)))))
                (vopa-first--note "clock output %.1f ms late" (* 1000 (- (float-time) stamp)))))
            '((name . vopa-first)))

;; A first video played before the measured one (--second) starts again.
(advice-add 'vopa-probe--play :before
            (lambda (&rest _)
              (when vopa-first--timer (cancel-timer vopa-first--timer))
              (setq vopa-first--log nil vopa-first--timer nil))
            '((name . vopa-first)))

;;; first-trace.el ends here
