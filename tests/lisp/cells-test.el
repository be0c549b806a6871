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

(ert-deftest cells-test-edge-blends-take-a-neighbours-colour ()
  "Through a map, a cell whose colour lies between its neighbours' shows
the nearer one's, in a frame and in the one it is compared with: a blend
that moves within that stays unchanged.  Without a map it is shown."
  (vopa-test-load-module)
  (let* ((map (apply #'unibyte-string (mapcar (lambda (v) (* 51 (/ (+ v 25) 51))) (number-sequence 0 255))))
         (edge (lambda (blend) (cells-test-frame 3 1 (lambda (x _y) (nth x (list '(255 0 0) blend '(0 0 255)))))))
         (a (funcall edge '(138 0 117)))
         (b (funcall edge '(170 0 90)))
         (line (aref (vopa-video-mpv--native-cell-lines a nil 3 1 map) 0)))
    (should (equal (mapcar #'car (cells-test-shown line 3)) '(#xff0000 #xff0000 #x0000ff)))
    (should (equal (append (vopa-video-mpv--native-cell-lines b a 3 1 map) nil) '(nil)))
    (should (equal (mapcar #'car (cells-test-shown (aref (vopa-video-mpv--native-cell-lines a nil 3 1 nil) 0) 3))
                   '(#xff0000 #x8a0075 #x0000ff)))))

(ert-deftest cells-test-runs-go-on-through-flipped-cells ()
  "Cells of two colours, above and below by turns, make one run."
  (vopa-test-load-module)
  (let* ((frame (cells-test-frame 6 1 (lambda (x y) (if (cl-evenp (+ x y)) '(255 0 0) '(0 0 255)))))
         (line (aref (vopa-video-mpv--native-cell-lines frame nil 6 1 nil) 0)))
    ;; Blue, the lesser colour, is the foreground.
    (should (equal (car line) "\^B\^A\^B\^A\^B\^A"))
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

;; Faces by key, one list each, as the package keeps them: a string
;; painted by the module and one painted here then hold `eq' faces.
(defvar cells-test--faces (make-hash-table))

(defun cells-test-face (key)
  "The face of KEY, the same list for the same key."
  (or (gethash key cells-test--faces) (puthash key (list :key key) cells-test--faces)))

(defun cells-test-painted (line width)
  "LINE, (TEXT . RUNS), as a string with its faces, painted here."
  (let ((text (copy-sequence (car line))) (runs (cdr line)))
    (cl-loop for i from 0 below (length runs) by 2
             do (put-text-property (aref runs i) (if (< (+ i 2) (length runs)) (aref runs (+ i 2)) width)
                                   'face (cells-test-face (aref runs (1+ i))) text))
    text))

(defun cells-test-same-painting (string expected)
  "Whether STRING shows EXPECTED's text and faces, one interval a run."
  (and (string= string expected)
       (cl-every (lambda (x) (eq (get-text-property x 'face string) (get-text-property x 'face expected)))
                 (number-sequence 0 (1- (length string))))
       (equal (mapcar (lambda (i) (list (car i) (cadr i))) (object-intervals string))
              (mapcar (lambda (i) (list (car i) (cadr i))) (object-intervals expected)))))

(ert-deftest cells-test-module-paints-the-strings-given ()
  "With a record of what the lines show and a face function, the
module paints the faces of the strings it writes into and gives each
such line as its string: the same text, faces and intervals as a
line painted afresh, over pictures whose runs move.  A face function
that signals leaves nothing the next painting gets wrong."
  (vopa-test-load-module)
  (let* ((width 24) (rows 3)
         (palette '((255 0 0) (0 255 0) (0 0 255) (250 250 250)))
         (seed 7)
         (random-frame (lambda ()
                         (cells-test-frame width rows
                                           (lambda (x _y)
                                             (when (= 0 (% x 3)) (setq seed (% (+ (* seed 75) 74) 65537)))
                                             (nth (% seed 4) palette)))))
         (paint (vopa-video-mpv--native-cell-paint width rows))
         (strings (make-vector rows nil))
         (old nil)
         (check (lambda (frame)
                  (let ((fresh (vopa-video-mpv--native-cell-lines frame nil width rows nil)))
                    (dotimes (row rows)
                      (should (cells-test-same-painting (aref strings row)
                                                        (cells-test-painted (aref fresh row) width))))))))
    ;; Lines given no string: Lisp paints them, and the module records their runs.
    (let* ((frame (funcall random-frame))
           (lines (vopa-video-mpv--native-cell-lines frame nil width rows nil strings paint #'cells-test-face)))
      (dotimes (row rows)
        (aset strings row (cells-test-painted (aref lines row) width)))
      (setq old frame)
      (funcall check frame))
    (dotimes (_ 12)
      (let* ((frame (funcall random-frame))
             (kept (copy-sequence strings))
             (lines (vopa-video-mpv--native-cell-lines frame old width rows nil strings paint #'cells-test-face)))
        (dotimes (row rows)
          (should (memq (aref lines row) (list nil (aref kept row))))
          (should (eq (aref strings row) (aref kept row))))
        (setq old frame)
        (funcall check frame)))
    (let ((calls 0))
      (should-error (vopa-video-mpv--native-cell-lines
                     (funcall random-frame) nil width rows nil strings paint
                     (lambda (key) (when (> (cl-incf calls) 3) (error "Face refused")) (cells-test-face key)))))
    (let ((frame (funcall random-frame)))
      (should (cl-every #'stringp (vopa-video-mpv--native-cell-lines frame nil width rows nil strings paint
                                                                     #'cells-test-face)))
      (funcall check frame))
    ;; A record for another size is none.
    (should (cl-every #'consp (vopa-video-mpv--native-cell-lines (funcall random-frame) nil width rows nil strings
                                                                 (vopa-video-mpv--native-cell-paint width 2)
                                                                 #'cells-test-face)))))

(ert-deftest cells-test-render-cells-paints-while-its-player-goes ()
  "A face function that destroys the player whose frame is being
painted: the call ends as it began, and the player is gone after."
  (vopa-test-load-module)
  (render-helpers-with-frame (player)
    (let* ((paint (vopa-video-mpv--native-cell-paint 16 4))
           (strings (make-vector 4 nil))
           (first (vopa-video-mpv--native-render-cells player 16 8 nil t nil strings paint #'cells-test-face)))
      (dotimes (row 4)
        (aset strings row (cells-test-painted (aref first row) 16)))
      ;; A record that knows nothing: every run gets its face again.
      (let ((lines (vopa-video-mpv--native-render-cells
                    player 16 8 nil t nil strings (vopa-video-mpv--native-cell-paint 16 4)
                    (lambda (key) (vopa-video-mpv--native-destroy player) (cells-test-face key)))))
        ;; A call whose player went meanwhile gives nil, its strings painted.
        (should-not lines)
        (dotimes (row 4)
          (should (cells-test-same-painting (aref strings row) (cells-test-painted (aref first row) 16)))))
      (should-not (vopa-video-mpv--native-render-cells player 16 8 nil t nil strings paint #'cells-test-face)))))

(ert-deftest cells-test-render-cells-nested-in-its-face-function ()
  "A face function that renders the same player's cells again, at a
size that needs a larger buffer: the nested call gives nil, and the
outer one paints its lines and keeps its frame."
  (vopa-test-load-module)
  (render-helpers-with-frame (player)
    (let* ((paint (vopa-video-mpv--native-cell-paint 16 4))
           (strings (make-vector 4 nil))
           (first (vopa-video-mpv--native-render-cells player 16 8 nil t nil strings paint #'cells-test-face))
           (nested 'none))
      (dotimes (row 4)
        (aset strings row (cells-test-painted (aref first row) 16)))
      (let ((lines (vopa-video-mpv--native-render-cells
                    player 16 8 nil t nil strings (vopa-video-mpv--native-cell-paint 16 4)
                    (lambda (key)
                      (when (eq nested 'none)
                        (setq nested (vopa-video-mpv--native-render-cells player 64 32 nil t)))
                      (cells-test-face key)))))
        (should-not nested)
        (should (= (length lines) 4))
        (should (cl-every #'stringp lines))
        (dotimes (row 4)
          (should (cells-test-same-painting (aref strings row) (cells-test-painted (aref first row) 16)))))
      (should (equal (vopa-video-mpv--native-render-cells player 16 8 nil nil) (make-vector 4 nil))))))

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

;; render-cells' ROWS lets a caller draw a frame in bands on successive calls.
(ert-deftest cells-test-render-cells-draws-a-frame-in-bands ()
  "Bands of lines give the lines of the whole frame, the first one
rendering it and the next going on with that frame; the frame kept
then is the whole one.  A band that does not go on from the last one,
and lines that are not the frame's, give nil and change nothing."
  (vopa-test-load-module)
  (render-helpers-with-frame (player)
    (let ((band (lambda (full rows)
                  (vopa-video-mpv--native-render-cells player 16 8 nil full nil nil nil nil rows)))
          (whole (vopa-video-mpv--native-render-cells player 16 8 nil t)))
      (should (cl-every #'consp whole))
      (dolist (bands '(((0 . 4)) ((0 . 1) (1 . 4)) ((0 . 2) (2 . 3) (3 . 4))))
        (ert-info ((format "bands %S" bands))
          (pcase-dolist (`(,from . ,to) bands)
            (should (equal (funcall band t (cons from to))
                           (vconcat (cl-loop for row below 4
                                             collect (and (<= from row) (< row to) (aref whole row)))))))
          ;; What the bands drew is the frame kept: nothing changed since.
          (should (equal (funcall band nil nil) (make-vector 4 nil)))))
      ;; A band begun at line 0 goes on only from where it ended, once.
      (should (funcall band t '(0 . 2)))
      (should-not (funcall band t '(3 . 4)))
      (should (equal (funcall band t '(2 . 4)) (vector nil nil (aref whole 2) (aref whole 3))))
      (should-not (funcall band t '(2 . 4)))
      (dolist (rows '((0 . 5) (-1 . 2) (2 . 2) (3 . 1) (a . 2) (0 . 2.0) 3 (0 2)))
        (ert-info ((format "rows %S" rows))
          (should-not (funcall band t rows))))
      ;; The whole frame still comes when asked for.
      (should (equal (funcall band t nil) whole)))))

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
