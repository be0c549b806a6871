;;; cells-test.el --- Half-block lines from the module  -*- lexical-binding: t; -*-

;;; Commentary:
;; `vopa-video-mpv--native-cell-lines' on frames made here: which lines it
;; gives, what their characters and runs show, and what it refuses; and
;; `vopa-video-mpv--native-render-cells' on a paused player's frame.

;;; Code:

(require 'vopa-test-helpers)
(require 'render-helpers)

(defun cells-test-frame (width rows pixel)
  "Raw RGB of WIDTH x 2 ROWS pixels, PIXEL called with X and Y for (R G B)."
  (apply #'unibyte-string
         (cl-loop for y below (* 2 rows)
                  append (cl-loop for x below width append (funcall pixel x y)))))

(defun cells-test-shown (line width)
  "The pixels LINE, (TEXT . RUNS), shows: a list of (UPPER LOWER) per cell.
Each is a 24-bit colour, or `unset'."
  (let ((text (car line)) (runs (cdr line)) (shown nil))
    (dotimes (x width)
      (let* ((run (cl-loop for i from (- (length runs) 2) downto 0 by 2
                           when (<= (aref runs i) x) return (aref runs (1+ i))))
             (fg (ash run -25))
             (bg (logand run #x1ffffff))
             (name (lambda (c) (if (= c #x1000000) 'unset c))))
        ;; ^A, ^B and ^C, which the package's display table shows as
        ;; ▀, ▄ and █.
        (push (pcase (aref text x)
                (?\^A (list (funcall name fg) (funcall name bg)))
                (?\^B (list (funcall name bg) (funcall name fg)))
                (?\^C (list (funcall name fg) (funcall name fg)))
                (?\s (list (funcall name bg) (funcall name bg))))
              shown)))
    (nreverse shown)))

(ert-deftest cells-test-lines-show-the-frame-and-only-what-changed ()
  "Every line at first, then only the lines whose cells changed; each
shows its pixels through its characters and runs, after the map."
  (vopa-test-load-module)
  (let* ((width 5) (rows 3)
         (a (cells-test-frame width rows (lambda (x y) (list (* 40 x) (* 50 y) 7))))
         ;; Line 1 changes; line 2 changes by less than a level of the map.
         (b (cells-test-frame width rows (lambda (x y)
                                           (list (* 40 x) (* 50 y)
                                                 (cond ((= y 2) 200) ((= y 5) 9) (t 7))))))
         (map (apply #'unibyte-string (mapcar (lambda (v) (* 64 (/ v 64))) (number-sequence 0 255))))
         (level (lambda (v) (* 64 (/ v 64))))
         (first (vopa-video-mpv--native-cell-lines a nil width rows map))
         (next (vopa-video-mpv--native-cell-lines b a width rows map)))
    (should (= (length first) rows))
    (should (cl-every #'consp first))
    (should (equal (mapcar #'null next) '(t nil t)))
    (dotimes (row rows)
      (should (equal (cells-test-shown (aref first row) width)
                     (cl-loop for x below width
                              collect (cl-loop for y in (list (* 2 row) (1+ (* 2 row)))
                                               collect (logior (ash (funcall level (* 40 x)) 16)
                                                               (ash (funcall level (* 50 y)) 8)
                                                               (funcall level 7)))))))
    (should (equal (cells-test-shown (aref next 1) width)
                   (cl-loop for x below width
                            collect (list (logior (ash (funcall level (* 40 x)) 16) (ash 64 8) 192)
                                          (logior (ash (funcall level (* 40 x)) 16) (ash 128 8))))))))

(ert-deftest cells-test-runs-go-on-through-flipped-cells ()
  "Cells of two colours, above and below by turns, make one run."
  (vopa-test-load-module)
  (let* ((frame (cells-test-frame 6 1 (lambda (x y) (if (cl-evenp (+ x y)) '(255 0 0) '(0 0 255)))))
         (line (aref (vopa-video-mpv--native-cell-lines frame nil 6 1 nil) 0)))
    (should (equal (car line) "\^A\^B\^A\^B\^A\^B"))
    (should (= (length (cdr line)) 2))))

(ert-deftest cells-test-lines-are-written-into-the-strings-given ()
  "A changed line's text goes into the string given for it, only where
it differs, and that string is the line's; a line given no string,
or one of another length, gets a new string.  What is written is what
a new string would hold."
  (vopa-test-load-module)
  (let* ((red '(255 0 0)) (blue '(0 0 255))
         (a (cells-test-frame 4 3 (lambda (_x _y) red)))
         (b (cells-test-frame 4 3 (lambda (x y) (if (= x (/ y 2)) blue red))))
         (fresh (vopa-video-mpv--native-cell-lines b nil 4 3 nil))
         (kept (copy-sequence "  \^B "))
         (short (copy-sequence "   "))
         (strings (vector kept short nil))
         (props (progn (put-text-property 0 4 'face 'bold kept) (object-intervals kept)))
         (lines (vopa-video-mpv--native-cell-lines b a 4 3 nil strings)))
    (should (eq (car (aref lines 0)) kept))
    (should (equal (car (aref lines 0)) (car (aref fresh 0))))
    (should (equal (object-intervals kept) props))
    (should (equal (cdr (aref lines 0)) (cdr (aref fresh 0))))
    (dolist (row '(1 2))
      (should-not (memq (car (aref lines row)) (append strings nil)))
      (should (equal (aref lines row) (aref fresh row))))
    (should (equal short "   "))))

(ert-deftest cells-test-refuses-frames-of-another-size ()
  "Pixels that are not WIDTH x 2 ROWS give nil; so do sizes out of range.
An old frame of another size counts as none."
  (vopa-test-load-module)
  (let ((frame (make-string (* 3 4 2) 9)))
    (should-not (vopa-video-mpv--native-cell-lines frame nil 4 2 nil))
    (should-not (vopa-video-mpv--native-cell-lines frame nil 0 1 nil))
    (should-not (vopa-video-mpv--native-cell-lines frame nil 4 -1 nil))
    (should (cl-every #'consp (vopa-video-mpv--native-cell-lines frame "short" 4 1 nil)))
    (should-error (vopa-video-mpv--native-cell-lines 42 nil 4 1 nil) :type 'wrong-type-argument)))

(ert-deftest cells-test-render-cells-keeps-the-last-frame ()
  "A player's frame rendered as cells gives the lines that raw RGB gives;
the same frame again gives none, unless every line is asked for or
the size changed."
  (vopa-test-load-module)
  (render-helpers-with-frame (player)
    (let ((rgb (vopa-video-mpv--native-render-raw player 16 8 nil))
          (first (vopa-video-mpv--native-render-cells player 16 8 nil nil)))
      (should (equal first (vopa-video-mpv--native-cell-lines rgb nil 16 4 nil)))
      (should (equal (vopa-video-mpv--native-render-cells player 16 8 nil nil) (make-vector 4 nil)))
      (should (equal (vopa-video-mpv--native-render-cells player 16 8 nil t) first))
      (should (cl-every #'consp (vopa-video-mpv--native-render-cells player 8 4 nil nil)))
      (should (cl-every #'consp (vopa-video-mpv--native-render-cells player 16 8 nil nil)))
      ;; Two pixel rows a line.
      (should-not (vopa-video-mpv--native-render-cells player 16 7 nil nil)))))

(defun cells-test-spread (rgb width height across)
  "RGB, WIDTH x HEIGHT, with each row's columns in ACROSS groups of their mean."
  (let ((out (copy-sequence rgb)))
    (dotimes (y height)
      (dotimes (g across)
        (let* ((first (/ (* g width) across))
               (last (/ (* (1+ g) width) across))
               (n (- last first)))
          (dotimes (c 3)
            (let ((sum 0))
              (cl-loop for x from first below last
                       do (cl-incf sum (aref rgb (+ (* 3 (+ x (* y width))) c))))
              (cl-loop for x from first below last
                       do (aset out (+ (* 3 (+ x (* y width))) c) (/ (+ sum (/ n 2)) n))))))))
    out))

(ert-deftest cells-test-render-cells-spreads-fewer-colours-across ()
  "Asked for fewer colours across than cells, each line shows its
pixels in that many groups of their mean, over the whole width: at
most that many runs a line.  A size it cannot show gives nil."
  (vopa-test-load-module)
  (render-helpers-with-frame (player)
    (let ((rgb (vopa-video-mpv--native-render-raw player 15 8 nil)))
      (dolist (across '(15 7 5 1))
        (ert-info ((format "across %d" across))
          (let ((lines (vopa-video-mpv--native-render-cells player 15 8 nil t across)))
            (should (equal lines (vopa-video-mpv--native-cell-lines
                                  (cells-test-spread rgb 15 8 across) nil 15 4 nil)))
            (should (cl-every (lambda (line) (<= (/ (length (cdr line)) 2) across)) lines)))))
      (should-not (vopa-video-mpv--native-render-cells player 15 8 nil t 0))
      (should-not (vopa-video-mpv--native-render-cells player 15 8 nil t 16)))))

;;; cells-test.el ends here
