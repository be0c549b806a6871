;;; cells-redisplay.el --- What a terminal's redisplay costs for lines of face runs  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded by bench/cells-redisplay into `emacs -nw' under tmux, with no
;; module and no libmpv: the window's lines are display strings of ▀ in
;; runs of one face, as the package's half blocks are, and every frame
;; gives each line a new string, then times `redisplay'.  The environment
;; sets the shape: VOPA_CELLS_RUNS runs a line, VOPA_CELLS_COLORS colours
;; of the six-level cube the faces take (27 or fewer: no new colour pair
;; after the first frames; 216: new pairs every frame), VOPA_CELLS_STATIC
;; non-empty gives the same lines each frame (redisplay lays them out but
;; the terminal is sent nothing), VOPA_CELLS_FRAMES frames are measured
;; after 30.  One line of NAME VALUE pairs goes to VOPA_CELLS_REPORT:
;;   redisplay  ms a frame
;;   gc         ms of garbage collection a frame
;;   written    bytes Emacs wrote a frame (to the terminal, mostly)
;;   faces      colour pairs made over the run

;;; Code:

(defun vopa-cells--env (name default)
  "Environment variable NAME as a number, or DEFAULT when unset or empty."
  (let ((value (getenv name)))
    (if (member value '(nil "")) default (string-to-number value))))

(defvar vopa-cells--faces (make-hash-table :test 'equal)
  "Face property list by (FOREGROUND . BACKGROUND), one `eq' list each.")

(defun vopa-cells--color (index)
  "Colour INDEX of the six-level cube, as #RRGGBB."
  (let ((levels [0 95 135 175 215 255]))
    (format "#%02x%02x%02x" (aref levels (% index 6)) (aref levels (% (/ index 6) 6))
            (aref levels (% (/ index 36) 6)))))

(defun vopa-cells--face (fg bg)
  "The face of foreground colour FG over background colour BG."
  (let ((key (cons fg bg)))
    (or (gethash key vopa-cells--faces)
        (puthash key (list :foreground (vopa-cells--color fg) :background (vopa-cells--color bg))
                 vopa-cells--faces))))

(defun vopa-cells--line (row frame width runs colors)
  "Line ROW of FRAME: WIDTH cells in RUNS runs of COLORS colours."
  (let ((line (make-string width ?\u2580))
        (step (max 1 (/ width runs))))
    (dotimes (run runs)
      (put-text-property (min width (* run step)) (if (= run (1- runs)) width (min width (* (1+ run) step)))
                         'face (vopa-cells--face (% (+ row run frame) colors)
                                                 (% (+ (* 7 row) (* 3 run) (* 2 frame) 1) colors))
                         line))
    line))

(defun vopa-cells--wchar ()
  "Bytes this process has written, from /proc."
  (with-temp-buffer
    (insert-file-contents (format "/proc/%d/io" (emacs-pid)))
    (re-search-forward "^wchar: \\([0-9]+\\)")
    (string-to-number (match-string 1))))

(defun vopa-cells-run ()
  "Draw and time frames as the environment says, report, and leave Emacs."
  (let* ((runs (vopa-cells--env "VOPA_CELLS_RUNS" 20))
         (colors (vopa-cells--env "VOPA_CELLS_COLORS" 27))
         (frames (vopa-cells--env "VOPA_CELLS_FRAMES" 100))
         (static (getenv "VOPA_CELLS_STATIC"))
         (static (and static (not (equal static ""))))
         ;; Lines FROM to TO - 1 change, the others stay: "FROM TO".
         (change (let ((value (getenv "VOPA_CELLS_CHANGE")))
                   (and value (not (equal value "")) (mapcar #'string-to-number (split-string value)))))
         (width (1- (window-body-width)))
         (rows (window-body-height))
         (spent 0.0) gc written)
    (switch-to-buffer (get-buffer-create "cells"))
    (setq bidi-display-reordering nil)
    (dotimes (_ rows) (insert "*\n"))
    ;; Point left at the end would scroll the window to it, and only the
    ;; lines still in view would be drawn.
    (goto-char (point-min))
    (dotimes (frame (+ 30 frames))
      (when (= frame 30)
        (setq gc gc-elapsed written (vopa-cells--wchar)))
      (let ((pos (point-min)))
        (dotimes (row rows)
          (when (or (< frame 30) (not change) (and (<= (car change) row) (< row (cadr change))))
            (put-text-property pos (1+ pos) 'display
                               (vopa-cells--line row (if static 0 frame) width runs colors)))
          (setq pos (+ pos 2))))
      (let ((start (float-time)))
        (redisplay)
        (when (>= frame 30)
          (setq spent (+ spent (- (float-time) start))))))
    (write-region (format "redisplay %.2f gc %.2f written %d faces %d\n"
                          (/ (* 1000 spent) frames) (/ (* 1000 (- gc-elapsed gc)) frames)
                          (/ (- (vopa-cells--wchar) written) frames) (hash-table-count vopa-cells--faces))
                  nil (getenv "VOPA_CELLS_REPORT") nil 'silent)
    (kill-emacs)))

(run-with-timer 0.5 nil #'vopa-cells-run)

;;; cells-redisplay.el ends here
