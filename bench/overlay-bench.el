;;; overlay-bench.el --- Frames shown and Emacs's thread: overlay against ring  -*- lexical-binding: t; -*-

;;; Commentary:
;; Run by bench/overlay-bench in a GTK Emacs under Xvfb.  Plays each file
;; of VOPA_BENCH_FILES with the package's defaults in a window of the
;; video's size, once through the GPU overlay and once through the ring,
;; and writes one line per run to VOPA_BENCH_OUT:
;;   METHOD WIDTHxHEIGHT FRAMES-SHOWN-PER-SECOND MAIN-THREAD-CPU-PERCENT

;;; Code:

(require 'cl-lib)

(defvar ob-shown 0 "Pictures the ring path put into its buffer.")

(defun ob-main-thread-ticks ()
  "CPU clock ticks Emacs's main thread has used (user + system)."
  (with-temp-buffer
    (insert-file-contents (format "/proc/self/task/%d/stat" (emacs-pid)))
    ;; Fields after the parenthesised command name; utime and stime are 14 and 15.
    (goto-char (point-min))
    (search-forward ") ")
    (let ((fields (split-string (buffer-substring (point) (point-max)))))
      (+ (string-to-number (nth 11 fields)) (string-to-number (nth 12 fields))))))

(defun ob-count-shown (&rest _)
  "Count one picture shown."
  (cl-incf ob-shown))

(defun ob-frames (session)
  "Frames SESSION has shown so far."
  (if (eq (vopa-video-mpv--session-method session) 'gpu)
      (vopa-video-mpv--native-gpu-frame-count (vopa-video-mpv--session-player session))
    ob-shown))

(defun ob-then (delay function)
  "Run FUNCTION after DELAY seconds from Emacs's own command loop.
Measuring from a timer chain keeps the harness off Emacs's thread:
between two steps Emacs only runs its idle loop and the package."
  (run-with-timer delay nil function))

(defun ob-fit-window (width height)
  "Resize the frame until its only window's body is WIDTH x HEIGHT pixels."
  (dotimes (_ 4)
    (set-frame-size (selected-frame)
                    (+ (frame-text-width) (- width (window-body-width nil t)))
                    (+ (frame-text-height) (- height (window-body-height nil t)))
                    t)
    ;; GTK resizes the frame a moment later.
    (sleep-for 0.3)
    (redisplay t)))

(defun ob-run-one (method file width height seconds done)
  "Play FILE through METHOD in a WIDTH x HEIGHT window, then call DONE with the line."
  (delete-other-windows)
  (let* ((vopa-video-mpv-display-method method)
         (buffer (vopa-video-mpv-play file))
         (session (buffer-local-value 'vopa-video-mpv--current buffer)))
    ;; Sized with the video buffer shown: its header line takes room too.
    (ob-fit-window width height)
    (vopa-video-mpv--command session "set" "loop-file" "inf")
    (ob-then 2 (lambda ()
                 (let ((frames (ob-frames session)) (ticks (ob-main-thread-ticks)) (start (float-time)))
                   (ob-then seconds
                            (lambda ()
                              (let* ((elapsed (- (float-time) start))
                                     (line (format "%s %s %dx%d %dx%d %.1f %.1f\n" method (file-name-nondirectory file)
                                                   (window-body-width nil t) (window-body-height nil t)
                                                   (car (vopa-video-mpv--session-size session))
                                                   (cdr (vopa-video-mpv--session-size session))
                                                   (/ (- (ob-frames session) frames) elapsed)
                                                   (/ (* 100.0 (- (ob-main-thread-ticks) ticks)) 100 elapsed))))
                                (kill-buffer buffer)
                                (funcall done line)))))))))

(defun ob-run-all (runs out seconds)
  "Do RUNS, (METHOD FILE WIDTH HEIGHT) each, appending lines to OUT; then leave."
  (if (null runs)
      (kill-emacs 0)
    (pcase-let ((`(,method ,file ,w ,h) (car runs)))
      (ob-run-one method file w h seconds
                  (lambda (line)
                    (write-region line nil out t 'silent)
                    (ob-then 0.5 (lambda () (ob-run-all (cdr runs) out seconds))))))))

(defun ob-run ()
  "Run every file through both paths, write the lines, leave Emacs."
  (setq inhibit-startup-screen t
        frame-resize-pixelwise t
        window-resize-pixelwise t)
  (require 'vopa-video-mpv)
  (setq vopa-video-mpv-module-file (getenv "VOPA_BENCH_MODULE")
        vopa-video-mpv-mpv-options '(("ao" . "null")))
  (advice-add 'vopa-video-mpv--show-image :after #'ob-count-shown)
  (let ((runs nil))
    (dolist (run (split-string (getenv "VOPA_BENCH_FILES")))
      (pcase-let ((`(,file ,w ,h) (split-string run ",")))
        (dolist (method '(gpu ring))
          (push (list method file (string-to-number w) (string-to-number h)) runs))))
    (ob-then 1 (lambda ()
                 (ob-run-all (nreverse runs) (getenv "VOPA_BENCH_OUT")
                             (string-to-number (or (getenv "VOPA_BENCH_SECONDS") "5")))))))

;;; overlay-bench.el ends here
