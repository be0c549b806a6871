;;; package-test.el --- The Lisp package against real libmpv  -*- lexical-binding: t; -*-

;;; Commentary:
;; Plays libmpv's test pattern and a small generated media file through
;; lisp/vopa-video-mpv.el and checks what lands in the buffer and in the
;; player.  Batch Emacs has no redisplay, so window changes are fed to the
;; package's resize entry by hand.

;;; Code:

(require 'vopa-test-helpers)
(require 'render-helpers)

(defvar package-test-scratch (make-temp-file "vopa-package-test-" t)
  "Directory for generated media and screenshots, removed at exit.")
(add-hook 'kill-emacs-hook (lambda () (delete-directory package-test-scratch t)))

(vopa-test-load-package package-test-scratch)

(setq vopa-video-mpv-module-file vopa-test-module
      vopa-video-mpv-mpv-options vopa-test-options)

(defconst package-test-bars
  '((255 0 0) (0 255 0) (255 255 0) (0 0 255) (255 0 255) (0 255 255))
  "Colours of the bars of libmpv's testsrc2 pattern, left to right.")

(defvar package-test--media nil)
(defun package-test-media ()
  "A 130 s file of key frames only (seeks land where asked).
It holds video, two audio tracks and a subtitle track."
  (or package-test--media
      (let ((srt (expand-file-name "subs.srt" package-test-scratch))
            (file (expand-file-name "media.mkv" package-test-scratch)))
        (with-temp-file srt (insert "1\n00:00:00,000 --> 00:02:10,000\nHello\n"))
        (vopa-test-call
         "ffmpeg" "-loglevel" "error" "-y"
         "-f" "lavfi" "-i" "testsrc2=size=64x48:rate=10:d=130"
         "-f" "lavfi" "-i" "sine=frequency=440:duration=130:sample_rate=8000"
         "-f" "lavfi" "-i" "sine=frequency=880:duration=130:sample_rate=8000"
         "-i" srt "-map" "0:v" "-map" "1:a" "-map" "2:a" "-map" "3:s"
         "-c:v" "mpeg4" "-g" "1" "-c:a" "pcm_s16le" "-c:s" "srt" file)
        (setq package-test--media file))))

(defmacro package-test-with-video (binding &rest body)
  "Play SOURCE with display METHOD, bind BUFFER and SESSION for BODY.
BINDING is (BUFFER SESSION METHOD &optional SOURCE); the buffer is
killed afterwards."
  (declare (indent 1))
  (let ((buffer (nth 0 binding)) (session (nth 1 binding)))
    `(let* ((,buffer (let ((vopa-video-mpv-display-method ,(nth 2 binding)))
                       (vopa-video-mpv-play ,(nth 3 binding))))
            (,session (buffer-local-value 'vopa-video-mpv--current ,buffer)))
       (unwind-protect
           (with-current-buffer ,buffer ,@body)
         (when (buffer-live-p ,buffer) (kill-buffer ,buffer))))))

;;;; Reading the picture back from the buffer

(defun package-test-u32 (data offset)
  "Little-endian 32-bit number at OFFSET of DATA."
  (logior (aref data offset) (ash (aref data (+ offset 1)) 8)
          (ash (aref data (+ offset 2)) 16) (ash (aref data (+ offset 3)) 24)))

(defun package-test-rgb-picture (width height data offset)
  "Picture of WIDTH x HEIGHT RGB bytes in DATA from OFFSET."
  (list width height
        (lambda (x y)
          (let ((i (+ offset (* 3 (+ x (* y width))))))
            (list (aref data i) (aref data (+ i 1)) (aref data (+ i 2)))))))

(defun package-test-bytes (file)
  "Contents of FILE as a unibyte string."
  (with-temp-buffer
    (set-buffer-multibyte nil)
    (insert-file-contents-literally file)
    (buffer-string)))

(defun package-test-image-picture (image)
  "Width, height and pixel function of the PPM or TIFF IMAGE."
  (let ((data (or (plist-get (cdr image) :data)
                  (package-test-bytes (plist-get (cdr image) :file)))))
    (pcase (plist-get (cdr image) :type)
      ('pbm (when (string-match "\\`P6\n\\([0-9]+\\) \\([0-9]+\\)\n255\n" data)
              (package-test-rgb-picture (string-to-number (match-string 1 data))
                                        (string-to-number (match-string 2 data))
                                        data (match-end 0))))
      ('tiff (when (string-prefix-p "II*\0" data)
               (package-test-rgb-picture (package-test-u32 data 18) (package-test-u32 data 30)
                                         data 128))))))

(defun package-test-hex (color)
  "The #RRGGBB COLOR as a list of three numbers."
  (list (string-to-number (substring color 1 3) 16)
        (string-to-number (substring color 3 5) 16)
        (string-to-number (substring color 5 7) 16)))

(defun package-test-displayed-text ()
  "This buffer's text as shown: display strings in place of what they cover."
  (let ((pos (point-min)) (parts nil))
    (while (< pos (point-max))
      (let ((next (next-single-property-change pos 'display nil (point-max)))
            (display (get-text-property pos 'display)))
        (push (if (stringp display) display (buffer-substring pos next)) parts)
        (setq pos next)))
    (apply #'concat (nreverse parts))))

(defun package-test-cell-strings ()
  "The display strings of this buffer, in order."
  (let ((strings nil))
    (dotimes (i (- (point-max) (point-min)))
      (let ((display (get-text-property (+ (point-min) i) 'display)))
        (when (stringp display) (push display strings))))
    (nreverse strings)))

(defun package-test-cell-pixel (line x lower table)
  "The colour of cell X of the cell string LINE: of its LOWER pixel if non-nil.
The character shown, through the display TABLE of LINE's buffer, says
which of the face's colours each pixel has."
  (let* ((face (get-text-property x 'face line))
         (entry (and table (aref table (aref line x))))
         (side (pcase (if entry (aref entry 0) (aref line x))
                 (?\u2580 (if lower :background :foreground))
                 (?\u2584 (if lower :foreground :background))
                 (?\u2588 :foreground)
                 (?\s :background))))
    (package-test-hex (plist-get face side))))

(ert-deftest package-test-cell-faces-name-their-colours-exactly ()
  "A cell face's colour names give the terminal the module's colours.
For a 24-bit terminal each channel's low byte is filled to spread
Emacs's face hashes: Emacs's own parser must still give the colour as
the high bytes, which is what such a terminal is sent.  For other
terminals the names are plain."
  (dotimes (v 256)
    (let ((color (logior (ash v 16) (ash (- 255 v) 8) (logand (* 7 v) #xff))))
      (dolist (background '(nil t))
        (should (equal (mapcar (lambda (c) (ash c -8))
                               (color-values-from-color-spec
                                (vopa-video-mpv--cell-color-spread color "unset" background)))
                       (list v (- 255 v) (logand (* 7 v) #xff)))))))
  (should (equal (vopa-video-mpv--cell-face (logior vopa-video-mpv--cell-plain-key
                                                     (ash #x336699 25) #x1000000))
                 '(:foreground "#336699" :background "unspecified-bg"))))

(defun package-test-cell-picture ()
  "Width, height and pixel function of the half-block cells in this buffer."
  (let ((lines (package-test-cell-strings))
        (table buffer-display-table))
    (when lines
      (list (length (car lines)) (* 2 (length lines))
            (lambda (x y) (package-test-cell-pixel (nth (/ y 2) lines) x (cl-oddp y) table))))))

(defvar package-test--last-pixels nil
  "The frame `package-test-show-pixels' drew last.")

(defun package-test-show-pixels (session pixels width height)
  "Draw raw RGB PIXELS, WIDTH x HEIGHT, in SESSION's buffer as half blocks.
The module lays them out, against the frame drawn before, as it does
a frame it renders."
  (vopa-video-mpv--show-cells
   session width height
   (lambda (map full strings paint face)
     (prog1 (vopa-video-mpv--native-cell-lines
             pixels (unless full package-test--last-pixels) width (/ height 2) map strings paint face)
       (setq package-test--last-pixels pixels)))))

(defun package-test-picture (buffer)
  "The picture BUFFER shows, as (WIDTH HEIGHT PIXEL-FUNCTION), or nil."
  (with-current-buffer buffer
    (let ((image (cl-loop for pos from (point-min) below (point-max)
                          for display = (get-text-property pos 'display)
                          when (eq (car-safe display) 'image) return display)))
      (if image
          (package-test-image-picture image)
        (package-test-cell-picture)))))

(defun package-test-wait-picture (buffer width height &optional test)
  "Wait until BUFFER shows a picture of WIDTH x HEIGHT; return it.
With TEST, wait until it also returns non-nil for the picture."
  (vopa-test-wait (lambda ()
                    (let ((picture (package-test-picture buffer)))
                      (and (equal (list (nth 0 picture) (nth 1 picture)) (list width height))
                           (or (not test) (funcall test picture))
                           picture)))))

(defun package-test-close-p (rgb expected)
  "Non-nil when every channel of RGB is near EXPECTED's."
  (cl-every (lambda (a b) (<= (abs (- a b)) 70)) rgb expected))

(defun package-test-shows-bars-p (picture)
  "Non-nil when most of each bar's middle column of PICTURE has its colour."
  (pcase-let ((`(,width ,height ,pixel) picture))
    (cl-loop for bar in package-test-bars
             for i from 0
             for x = (floor (* width (+ i 0.5)) 6)
             always (> (cl-count-if (lambda (y) (package-test-close-p (funcall pixel x y) bar))
                                    (number-sequence 0 (1- height)))
                       (/ height 2)))))

;;;; Pictures in every path

(defconst package-test-methods '(ppm ring text)
  "Display paths that work without a GPU overlay.")

(ert-deftest package-test-pattern-fills-the-buffer ()
  "Each path shows the pattern's bars at the size the box asks for."
  (dolist (method package-test-methods)
    (ert-info ((format "method %s" method))
      (package-test-with-video (buffer session method)
        (should (eq (vopa-video-mpv--session-method session) method))
        (vopa-video-mpv--resize session '(160 . 100))
        ;; The first picture may come before the first decoded frame.
        (should (package-test-wait-picture buffer 160 90 #'package-test-shows-bars-p))
        (when (eq method 'text)
          (should (= (length (seq-filter (lambda (line) (string-search "\u2580" line))
                                         (split-string (buffer-string) "\n")))
                     45)))))))

(ert-deftest package-test-video-buffer-never-shows-modified ()
  "Pictures and messages are no edits of the user's: the mode line does not
say \"**\" for a video buffer."
  (dolist (method package-test-methods)
    (ert-info ((format "method %s" method))
      (package-test-with-video (buffer session method)
        (vopa-video-mpv--resize session '(160 . 100))
        (should (package-test-wait-picture buffer 160 90))
        (should-not (buffer-modified-p))
        (vopa-video-mpv--show-message session "Starting...")
        (should-not (buffer-modified-p))))))

(ert-deftest package-test-failing-entry-shows-why-not-the-last-picture ()
  "An entry of a playlist that cannot be played says so in place of the
picture: the last entry's picture is not of it."
  (let ((broken (expand-file-name "broken-entry.mkv" package-test-scratch)))
    (with-temp-file broken (insert (make-string 4096 ?x)))
    (dolist (method package-test-methods)
      (ert-info ((format "method %s" method))
        (package-test-with-video (buffer session method
                                         (list (concat vopa-test-pattern ":d=1") broken))
          (vopa-video-mpv--resize session '(160 . 100))
          (should (vopa-test-wait (lambda () (package-test-picture buffer))))
          (should (vopa-test-wait (lambda () (vopa-video-mpv--session-error session)) 20))
          ;; A refresh or a resize after the error does not bring it back.
          (vopa-video-mpv--resize session '(120 . 100))
          (sit-for 0.2)
          (should (string-match-p "\\`Cannot play .*broken-entry.mkv" (buffer-string)))
          (should-not (package-test-picture buffer)))))))

(ert-deftest package-test-resize-renders-paused-video-again ()
  "A new box gives a picture of the new size, also while paused."
  (dolist (method package-test-methods)
    (ert-info ((format "method %s" method))
      (package-test-with-video (buffer session method)
        (vopa-video-mpv--resize session '(160 . 90))
        (should (package-test-wait-picture buffer 160 90))
        (vopa-video-mpv-pause)
        (should (vopa-test-wait (lambda () (vopa-video-mpv--get session "pause" 'bool))))
        (vopa-video-mpv--resize session '(96 . 200))
        (should (package-test-wait-picture buffer 96 54 #'package-test-shows-bars-p))))))

(ert-deftest package-test-ring-pictures-are-fresh ()
  "Ring images name their file and frame: a reused name is never stale."
  (package-test-with-video (buffer session 'ring)
    (vopa-video-mpv--resize session '(160 . 90))
    (should (package-test-wait-picture buffer 160 90))
    (let ((pictures nil) (images nil))
      (vopa-test-wait (lambda ()
                        (let ((image (vopa-video-mpv--session-image session)))
                          (unless (member image images)
                            (push image images)
                            (cl-pushnew (package-test-bytes (plist-get (cdr image) :file))
                                        pictures :test #'equal)))
                        (> (length pictures) 14)))
      ;; More frames than ring slots, each a different picture under a
      ;; different image descriptor, though the file names repeat.
      (should (> (length pictures) 14))
      (should (< (length (delete-dups (mapcar (lambda (image) (plist-get (cdr image) :file)) images)))
                 (length images))))
    (should-not (plist-get (cdr (vopa-video-mpv--session-image session)) :data))))

(ert-deftest package-test-ring-starts-before-the-file-loads ()
  "The ring runs from `loadfile' on: libmpv stalls ~200 ms with no one to
take its first frames."
  (package-test-with-video (buffer session 'ring)
    ;; No timer has run yet, so no event has been seen.
    (should-not (vopa-video-mpv--session-video session))
    (should (eq (vopa-video-mpv--native-async-resize (vopa-video-mpv--session-player session) 64 36)
                t))))

(ert-deftest package-test-first-ring-file-is-shown ()
  "The ring's first files, made before the video's size is known, are
shown: they are made at the size of the window that shows the video,
header line included, and libmpv letterboxes the video into them."
  (package-test-with-video (buffer session 'ring)
    ;; No refresh takes the files or learns the video's size meanwhile.
    (vopa-video-mpv--stop-timer session)
    (let* ((player (vopa-video-mpv--session-player session))
           (box (vopa-video-mpv--window-box session (get-buffer-window buffer)))
           (take (cdr (vopa-test-wait (lambda () (vopa-video-mpv--native-async-take player))))))
      (should header-line-format)
      (should (equal (cons (nth 2 take) (nth 3 take)) box))
      (should (vopa-test-wait (lambda ()
                                (vopa-video-mpv--handle-events session)
                                (vopa-video-mpv--session-video session))))
      ;; The pattern is 16:9, the window is not.
      (should-not (equal (vopa-video-mpv--session-size session) box))
      (should (vopa-video-mpv--show-ring-image session take))
      (should (equal (plist-get (cdr (vopa-video-mpv--session-image session)) :file) (car take))))))

(ert-deftest package-test-ring-paced-at-the-video-rate ()
  "By default the ring's cap is the video's own rate, so 60 fps stays 60.
It stays so as libmpv's estimate of the rate comes again and again."
  ;; (OPTION SOURCE-RATE PACE): PACE 0 is no limit.
  (dolist (row '((video 60 60) (video 24 24) (15 60 15) (nil 60 0)))
    (ert-info ((format "%S" row))
      (let* ((vopa-video-mpv-ring-fps (nth 0 row))
             (paces nil)
             (note (lambda (session) (push (vopa-video-mpv--session-pace session) paces))))
        (advice-add 'vopa-video-mpv--follow-video-rate :after note)
        (unwind-protect
            (package-test-with-video (buffer session 'ring
                                             (format "av://lavfi:testsrc=size=64x48:rate=%d" (nth 1 row)))
              (vopa-video-mpv--resize session '(64 . 48))
              (should (package-test-wait-picture buffer 64 48))
              ;; The rate may come in a later batch of events than the first
              ;; picture; the pace follows when it does.
              (should (vopa-test-wait (lambda () (or (vopa-video-mpv--value session "container-fps")
                                                     (vopa-video-mpv--value session "estimated-vf-fps")))))
              (should (eql (vopa-video-mpv--session-pace session) (nth 2 row)))
              (setq paces nil)
              (should (vopa-test-wait (lambda () (>= (length paces) 5))))
              (should (equal (delete-dups paces) (list (nth 2 row)))))
          (advice-remove 'vopa-video-mpv--follow-video-rate note))))))

(ert-deftest package-test-ring-frames-make-no-lisp-strings ()
  "Showing ring frames conses no string of the picture's size.
Each such string would cost a garbage collection per frame."
  (package-test-with-video (buffer session 'ring)
    (vopa-video-mpv--resize session '(640 . 360))
    (should (package-test-wait-picture buffer 640 360))
    (let ((image (vopa-video-mpv--session-image session))
          (chars (nth 4 (memory-use-counts)))
          (frames 0))
      (vopa-test-wait (lambda ()
                        (unless (eq image (vopa-video-mpv--session-image session))
                          (setq image (vopa-video-mpv--session-image session)
                                frames (1+ frames)))
                        (>= frames 10)))
      (should (>= frames 10))
      ;; A 640x360 frame is 691 328 bytes of TIFF.
      (should (< (/ (- (nth 4 (memory-use-counts)) chars) frames) 20000)))))

(ert-deftest package-test-cells-redraw-only-what-changes ()
  "Half-block frames keep the buffer's text and give new faces only to
cells that change; what they leave is what a fresh drawing shows."
  (package-test-with-video (buffer session 'text)
    (vopa-video-mpv--stop-timer session)
    (setf (vopa-video-mpv--session-box session) '(8 . 4)
          (vopa-video-mpv--session-size session) '(8 . 4))
    (let ((a (make-string (* 3 8 4) 10))
          (b (make-string (* 3 8 4) 10)))
      ;; Pixel (5, 1): the lower half of the first line's sixth cell.
      (aset b (* 3 (+ 5 8)) 200)
      (package-test-show-pixels session a 8 4)
      (let ((chars (buffer-chars-modified-tick))
            (ticks (buffer-modified-tick))
            (strings (package-test-cell-strings)))
        (package-test-show-pixels session a 8 4)
        (should (= (buffer-modified-tick) ticks))
        (package-test-show-pixels session b 8 4)
        (should (= (buffer-chars-modified-tick) chars))
        ;; The line whose pixels stayed is left as it was, so that
        ;; redisplay may reuse it; the other one's character is touched,
        ;; so that redisplay draws it again.
        (should (= (length strings) 2))
        (should (eq (nth 1 (package-test-cell-strings)) (nth 1 strings)))
        (should (> (buffer-modified-tick) ticks))
        (let ((start (vopa-video-mpv--cells-start (vopa-video-mpv--session-cells session)))
              (line (vopa-video-mpv--cells-line (vopa-video-mpv--session-cells session))))
          (should (= (next-single-property-change start 'vopa-video-mpv-serial nil (point-max))
                     (1+ start)))
          (should-not (eql (get-text-property start 'vopa-video-mpv-serial)
                           (get-text-property (+ start line) 'vopa-video-mpv-serial))))
        (pcase-let ((`(,width ,height ,pixel) (package-test-cell-picture)))
          (should (equal (list width height) '(8 4)))
          (dotimes (y 4)
            (dotimes (x 8)
              (should (equal (list x y (funcall pixel x y))
                             (list x y (if (equal (list x y) '(5 1)) '(200 10 10) '(10 10 10))))))))
        ;; Text written over the picture is drawn over again.
        (let ((inhibit-read-only t)) (erase-buffer))
        (package-test-show-pixels session b 8 4)
        (should (equal (funcall (nth 2 (package-test-cell-picture)) 5 1) '(200 10 10)))))))

(ert-deftest package-test-cells-drawn-over-keep-their-intervals ()
  "A half-block line drawn again keeps its string and the text property
intervals of the runs that stayed: a changed cell among many runs
makes a few intervals, not one for each run, and the string holds
one interval a run, as redisplay pays for each."
  (package-test-with-video (buffer session 'text)
    (vopa-video-mpv--stop-timer session)
    (setf (vopa-video-mpv--session-box session) '(60 . 2)
          (vopa-video-mpv--session-size session) '(60 . 2))
    (let* ((colours '((255 0 0) (0 255 0) (0 0 255) (255 255 0) (0 255 255)))
           (row (lambda (step changed)
                  (cl-loop for x below 60
                           collect (if (and changed (= x 31)) '(255 255 255)
                                     (nth (% (/ x step) 5) colours)))))
           (frame (lambda (changed)
                    (apply #'unibyte-string
                           (flatten-tree (list (funcall row 2 changed) (funcall row 3 nil))))))
           (intervals (lambda (string)
                        (let ((count 1) (pos 0))
                          (while (setq pos (next-property-change pos string))
                            (setq count (1+ count)))
                          count)))
           (runs nil))
      (package-test-show-pixels session (funcall frame nil) 60 2)
      (let ((line (car (package-test-cell-strings))))
        (setq runs (funcall intervals line))
        (should (> runs 20))
        (let ((before (nth 5 (memory-use-counts))))
          (package-test-show-pixels session (funcall frame t) 60 2)
          (should (<= (- (nth 5 (memory-use-counts)) before) 4)))
        (should (eq (car (package-test-cell-strings)) line))
        (should (<= (funcall intervals line) (+ runs 2)))
        (package-test-show-pixels session (funcall frame nil) 60 2)
        (should (eq (car (package-test-cell-strings)) line))
        (should (= (funcall intervals line) runs))
        (pcase-let ((`(,width ,height ,pixel) (package-test-cell-picture)))
          (should (equal (list width height) '(60 2)))
          (dotimes (x 60)
            (should (equal (funcall pixel x 0) (nth x (funcall row 2 nil))))
            (should (equal (funcall pixel x 1) (nth x (funcall row 3 nil))))))))))

(ert-deftest package-test-cells-take-the-fewest-face-runs ()
  "Cells that swap two colours above and below, or show one of them
alone, are drawn in one face: redisplay pays for each change of face."
  (package-test-with-video (buffer session 'text)
    (vopa-video-mpv--stop-timer session)
    (setf (vopa-video-mpv--session-box session) '(6 . 2)
          (vopa-video-mpv--session-size session) '(6 . 2))
    (let* ((red '(255 0 0)) (blue '(0 0 255))
           (rows (list (list red blue red red blue blue) (list blue red red blue blue red))))
      (package-test-show-pixels session (apply #'unibyte-string (flatten-tree rows)) 6 2)
      (let ((line (car (package-test-cell-strings))))
        (should (= (length (delete-dups (mapcar (lambda (x) (get-text-property x 'face line))
                                                (number-sequence 0 5))))
                   1))
        (pcase-let ((`(,width ,height ,pixel) (package-test-cell-picture)))
          (should (equal (list width height) '(6 2)))
          (dotimes (y 2)
            (dotimes (x 6)
              (should (equal (funcall pixel x y) (nth x (nth y rows)))))))))))

;;;; Detail of half blocks against their cost

(defun package-test-detail-after (session pictures cost)
  "SESSION's detail levels over PICTURES refreshes that each drew one.
COST is called with the detail level and gives (SECONDS . COLLECTED):
what the refresh takes on a fake clock, and how much of it garbage
collection took."
  ;; No real collection: its time would come off the fake clock's.
  (let ((now 1000.0) (levels nil) (gc-cons-threshold most-positive-fixnum))
    (cl-letf (((symbol-function 'float-time) (lambda (&optional _) now))
              ((symbol-function 'redisplay) #'ignore)
              ((symbol-function 'vopa-video-mpv--update-picture)
               (lambda (session)
                 (pcase-let ((`(,seconds . ,collected)
                              (funcall cost (vopa-video-mpv--session-detail session))))
                   (setq now (+ now seconds))
                   (setq gc-elapsed (+ gc-elapsed collected)))
                 t)))
      (dotimes (_ pictures)
        (vopa-video-mpv--stop-timer session)
        (vopa-video-mpv--tick (vopa-video-mpv--session-buffer session))
        (push (vopa-video-mpv--session-detail session) levels)))
    (vopa-video-mpv--stop-timer session)
    (nreverse levels)))

(ert-deftest package-test-cells-detail-follows-their-cost ()
  "Half-block pictures that cost more than the budget make the next ones
coarser until they fit, cheap ones finer again, and the level then
stays: it never swings.  Garbage collections do not count, and a nil
budget keeps every cell."
  (dolist (case
           ;; Budget, first level, cost a level, level it settles at.
           `((0.05 0 ,(lambda (level) (cons (+ 0.01 (/ 0.055 (aref [1 1.5 2 3 4] level))) 0)) 1)
             (0.05 0 ,(lambda (_) '(0.2 . 0)) 4)
             (0.05 3 ,(lambda (_) '(0.02 . 0)) 0)
             (0.05 0 ,(lambda (_) '(0.12 . 0.1)) 0)
             (nil 2 ,(lambda (_) '(0.2 . 0)) 0)))
    (pcase-let ((`(,budget ,first ,cost ,settled) case))
      (ert-info ((format "budget %s from level %d to %d" budget first settled))
        (package-test-with-video (buffer session 'text)
          (let ((vopa-video-mpv-terminal-frame-budget budget))
            (setf (vopa-video-mpv--session-detail session) first)
            (let ((levels (package-test-detail-after session 80 cost)))
              (should (equal (last levels 40) (make-list 40 settled))))))))))

(defun package-test-pause-cells (buffer session)
  "Show SESSION's pattern in BUFFER as 160x90 half blocks, then pause it."
  (vopa-video-mpv--resize session '(160 . 100))
  (should (package-test-wait-picture buffer 160 90 #'package-test-shows-bars-p))
  (with-current-buffer buffer (vopa-video-mpv-pause))
  (should (vopa-test-wait (lambda () (vopa-video-mpv--get session "pause" 'bool)))))

(ert-deftest package-test-coarse-cells-spread-each-colour ()
  "At a coarser detail each colour of a half-block line spans more than
one cell, over the picture's whole size, which still shows the pattern."
  ;; Each picture in one refresh: the one drawn here is whole.
  (let ((vopa-video-mpv-terminal-refresh-budget nil))
    (package-test-with-video (buffer session 'text)
      (package-test-pause-cells buffer session)
      ;; Two cells a colour.
      (setf (vopa-video-mpv--session-detail session) 2)
      (vopa-video-mpv--show-frame session)
      (pcase-let ((`(,width ,height ,pixel) (package-test-picture buffer)))
        (should (equal (list width height) '(160 90)))
        (should (package-test-shows-bars-p (list width height pixel)))
        (dotimes (y height)
          (dotimes (x (/ width 2))
            (should (equal (funcall pixel (* 2 x) y) (funcall pixel (1+ (* 2 x)) y)))))))))

(defun package-test-cell-serials (session)
  "The serial number of each half-block line of SESSION's buffer, as a vector."
  (let ((cells (vopa-video-mpv--session-cells session)))
    (with-current-buffer (vopa-video-mpv--session-buffer session)
      (vconcat (cl-loop for row below (length (vopa-video-mpv--cells-strings cells))
                        collect (get-text-property (+ (vopa-video-mpv--cells-start cells)
                                                      (* row (vopa-video-mpv--cells-line cells)))
                                                   'vopa-video-mpv-serial))))))

(ert-deftest package-test-dear-cells-are-drawn-in-bands ()
  "A half-block picture that costs more than a refresh may is drawn in
halves, one a refresh, each drawing its own lines only, and process
output is read between them; then the buffer shows the frame."
  (let ((vopa-video-mpv-terminal-frame-budget nil))
    (package-test-with-video (buffer session 'text)
      (package-test-pause-cells buffer session)
      (should (vopa-test-wait (lambda () (null (vopa-video-mpv--session-band session)))))
      ;; Pictures that cost a second each: drawn in halves.
      (setf (vopa-video-mpv--session-picture-cost session) '(0.0 . 1.0))
      (let* ((reads 0)
             ;; Output always there to read: it is read whenever Emacs reads.
             (process (make-process :name "output" :command '("yes") :connection-type 'pipe
                                    :noquery t :filter (lambda (_process _text) (cl-incf reads))))
             (refreshes nil)
             (last 0.0)
             (record (lambda (show session)
                       (let* ((before (package-test-cell-serials session))
                              (drawn (funcall show session))
                              (after (package-test-cell-serials session)))
                         (push (list drawn reads (cl-loop for row below (length after)
                                                          unless (eql (aref before row) (aref after row))
                                                          collect row))
                               refreshes)
                         (setq last (float-time))
                         drawn))))
        (unwind-protect
            (progn
              (advice-add 'vopa-video-mpv--show-frame :around record)
              (should-not (vopa-video-mpv--command session "frame-step"))
              ;; Until libmpv has stepped and its last picture is drawn.
              (should (vopa-test-wait (lambda () (and (eq (car (car refreshes)) t)
                                                      (> (- (float-time) last) 0.3))))))
          (advice-remove 'vopa-video-mpv--show-frame record)
          (delete-process process))
        ;; Every picture in two refreshes, each drawing lines of its own
        ;; half only, with output read in between; libmpv may announce
        ;; the old frame again before the step's, which changes nothing.
        (let ((pictures (seq-partition (reverse refreshes) 2)))
          (should (equal (mapcar (lambda (picture) (mapcar #'car picture)) pictures)
                         (make-list (length pictures) '(band t))))
          (pcase-dolist (`((,_ ,before ,upper) (,_ ,after ,lower)) pictures)
            (should (cl-every (lambda (row) (< row 22)) upper))
            (should (cl-every (lambda (row) (<= 22 row 44)) lower))
            (should (> after before)))
          ;; The step's picture changed lines in both.
          (should (cl-some (lambda (picture) (and (nth 2 (car picture)) (nth 2 (cadr picture))))
                           pictures)))
        (pcase-let ((`(,width ,height ,pixel) (package-test-cell-picture))
                    (frame (vopa-video-mpv--native-render-raw (vopa-video-mpv--session-player session) 160 90 nil)))
          (should (equal (list width height) '(160 90)))
          (dotimes (y height)
            (dotimes (x width)
              (let ((at (* 3 (+ x (* y width)))))
                (should (equal (list x y (funcall pixel x y))
                               (list x y (append (substring frame at (+ at 3)) nil))))))))))))

(ert-deftest package-test-cells-are-not-reordered-but-text-is ()
  "Half-block lines skip bidirectional reordering, which would cost
redisplay for nothing; text shown in their place, which may be a
right-to-left file name, is reordered again, and so is the mode line."
  (package-test-with-video (buffer session 'text)
    (vopa-video-mpv--stop-timer session)
    (setf (vopa-video-mpv--session-box session) '(4 . 2)
          (vopa-video-mpv--session-size session) '(4 . 2))
    (package-test-show-pixels session (make-string 24 9) 4 2)
    (should-not bidi-display-reordering)
    (should (default-value 'bidi-display-reordering))
    (vopa-video-mpv--show-message session "\u05e9\u05dc\u05d5\u05dd.mkv")
    (should bidi-display-reordering)
    (package-test-show-pixels session (make-string 24 9) 4 2)
    (should-not bidi-display-reordering)))

(ert-deftest package-test-ring-directory-comes-back ()
  "A ring directory removed behind the package's back (a temp cleaner, the
user) is made again, private, and the pictures go on."
  (package-test-with-video (buffer session 'ring)
    (vopa-video-mpv--resize session '(160 . 90))
    (should (package-test-wait-picture buffer 160 90))
    (let ((dir (vopa-video-mpv--session-directory session))
          (frame (lambda () (plist-get (cdr (vopa-video-mpv--session-image session))
                                       :vopa-video-mpv-seq))))
      (dotimes (_ 3)
        ;; The renderer may write its next file between the listing and
        ;; the removal (ENOTEMPTY): remove again, as a cleaner would.
        ;; Refreshes run between two tries, so the picture to follow is
        ;; the first one after the removal that worked.
        (should (vopa-test-wait (lambda () (condition-case nil
                                               (progn (delete-directory dir t) t)
                                             (file-error nil)))))
        (let ((before (funcall frame)))
          (should (vopa-test-wait (lambda () (not (equal (funcall frame) before)))))
          ;; Made from a file that is in the directory made again.
          (should (file-readable-p (plist-get (cdr (vopa-video-mpv--session-image session)) :file))))
        (should (equal (format "%o" (file-modes dir)) "700"))
        (should (vopa-video-mpv--session-timer session))))))

;;;; Keys

(defun package-test-key (key)
  "Run the command that KEY is bound to in video buffers."
  (let ((command (lookup-key vopa-video-mpv-mode-map (kbd key))))
    (should (commandp command))
    (call-interactively command)))

(defconst package-test-key-cases
  ;; (KEY PROPERTY TEST): TEST gets the value before and after.
  `(("SPC" "pause" ,(lambda (before after) (and (not before) after)))
    ("<right>" "time-pos" ,(lambda (before after) (>= after (+ before 4.5))))
    ("<left>" "time-pos" ,(lambda (before after) (<= after (- before 4.5))))
    ("<up>" "time-pos" ,(lambda (before after) (>= after (+ before 59.5))))
    ("<down>" "time-pos" ,(lambda (before after) (<= after (- before 59.5))))
    ("." "time-pos" ,(lambda (before after) (< before after (+ before 0.15))))
    ("," "time-pos" ,(lambda (before after) (< (- before 0.15) after before)))
    ("]" "speed" ,(lambda (before after) (> after before)))
    ("[" "speed" ,(lambda (before after) (< after before)))
    ("[" "speed" ,(lambda (before after) (< after before)))
    ("DEL" "speed" ,(lambda (_ after) (= after 1.0)))
    ("0" "volume" ,(lambda (before after) (= after (+ before 5))))
    ("9" "volume" ,(lambda (before after) (= after (- before 5))))
    ("m" "mute" ,(lambda (before after) (and (not before) after)))
    ("j" "sid" ,(lambda (before after) (not (equal before after))))
    ("#" "aid" ,(lambda (before after) (and (equal before 1) (equal after 2))))
    ("l" "ab-loop-a" ,(lambda (before after) (and (equal before "no") (numberp after))))
    (">" "playlist-pos" ,(lambda (before after) (and (= before 0) (= after 1))))
    ("<" "playlist-pos" ,(lambda (before after) (and (= before 1) (= after 0)))))
  "Each key, the property it changes, and how.")

(ert-deftest package-test-keys-change-what-they-name ()
  "Every key of the table changes the libmpv state it names."
  (let ((media (package-test-media)))
    (package-test-with-video (buffer session 'ppm (list media media))
      (should (vopa-test-wait (lambda () (> (or (vopa-video-mpv--get session "time-pos" 'float) 0) 0.3))))
      (pcase-dolist (`(,key ,property ,test) package-test-key-cases)
        (ert-info ((format "key %s, property %s" key property))
          (let ((before (vopa-video-mpv--get session property)))
            (package-test-key key)
            ;; A seek has landed before the next key: a frame step sent
            ;; meanwhile shows the frame it lands on, no further.
            (should (vopa-test-wait
                     (lambda () (and (funcall test before (vopa-video-mpv--get session property))
                                     (not (vopa-video-mpv--get session "seeking" 'bool))))))))))))

(ert-deftest package-test-mode-line-follows-the-player ()
  (package-test-with-video (buffer session 'ppm (package-test-media))
    (should (vopa-test-wait (lambda () (string-match-p "\\` Playing 00:0[0-9]/02:10 1\\.00x vol 100\\'"
                                                       vopa-video-mpv--mode-line))))
    (vopa-video-mpv-pause)
    (vopa-video-mpv-mute)
    (vopa-video-mpv-volume-up)
    (should (vopa-test-wait
             (lambda () (string-match-p "\\`.*Paused .*vol 105 muted" vopa-video-mpv--mode-line))))
    ;; Batch Emacs formats no mode line; the variable is what it shows
    ;; where it fits (the terminal tests see narrower windows).
    (should (member '(:eval (vopa-video-mpv--fitted-status)) mode-line-process))
    (should (equal (vopa-video-mpv--fitted-status) vopa-video-mpv--mode-line))))

(ert-deftest package-test-screenshot-is-a-tiff-of-the-frame ()
  "The screenshot key writes a TIFF that libtiff reads, in every path.
The user's umask gives its permissions, as for any file they save:
not the private ones of the frames behind the picture."
  (dolist (method package-test-methods)
    (ert-info ((format "method %s" method))
      (let ((vopa-video-mpv-screenshot-directory (make-temp-file (expand-file-name "shots-" package-test-scratch) t)))
        (package-test-with-video (buffer session method (package-test-media))
          (vopa-video-mpv--resize session '(32 . 24))
          (should (package-test-wait-picture buffer 32 24))
          (with-file-modes #o755
            (package-test-key "s"))
          (let ((files (directory-files vopa-video-mpv-screenshot-directory t "\\.tif\\'")))
            (should (= (length files) 1))
            (should (equal (format "%o" (file-modes (car files))) "644"))
            ;; Saved at the video's own size, or the picture shown for the ring.
            (should (string-match-p (if (eq method 'ring)
                                        "Image Width: 32 Image Length: 24"
                                      "Image Width: 64 Image Length: 48")
                                    (vopa-test-call "tiffinfo" (car files))))))))))

(ert-deftest package-test-screenshot-on-a-faulty-disk ()
  "A screenshot that cannot be written says so, naming the file, in every
path: the directory gone, read-only, or full."
  (render-helpers-with-tmpfs (mount "256k")
    (let ((vopa-video-mpv-screenshot-directory (concat mount "shots/"))
          (faults `((removed ,(lambda () (delete-directory (concat mount "shots/") t)))
                    (full ,(lambda ()
                             (call-process "dd" nil nil nil "if=/dev/zero"
                                           (concat "of=" mount "filler") "bs=4k")))
                    (read-only ,(lambda () (render-helpers-remount-read-only mount))))))
      (dolist (method '(ppm ring))
        (package-test-with-video (buffer session method (package-test-media))
          (vopa-video-mpv--resize session '(32 . 24))
          (should (package-test-wait-picture buffer 32 24))
          (make-directory (concat mount "shots/") t)
          (pcase-dolist (`(,name ,apply) faults)
            (funcall apply)
            (let ((err (should-error (vopa-video-mpv-screenshot) :type 'user-error)))
              (should (equal (list method name
                                   (string-match-p
                                    (concat "\\`Could not save a screenshot to "
                                            (regexp-quote vopa-video-mpv-screenshot-directory))
                                    (cadr err)))
                             (list method name 0))))
            (pcase name
              ('removed (make-directory (concat mount "shots/")))
              ('full (delete-file (concat mount "filler")))
              ('read-only (call-process "mount" nil nil nil "-o" "remount,rw" mount))))
          (should (file-exists-p (vopa-video-mpv-screenshot))))))))

;;;; Lifetime

(defun package-test-timers (buffer)
  "Refresh timers of the package that serve BUFFER."
  (cl-remove-if-not (lambda (timer) (and (eq (timer--function timer) #'vopa-video-mpv--tick)
                                         (equal (timer--args timer) (list buffer))))
                    timer-list))

(ert-deftest package-test-slow-refresh-before-the-first-picture-is-not-followed-by-a-pause ()
  "A refresh slowed by libmpv (a property read blocks while a file
opens) before any picture comes back after the usual interval: a
pause in proportion to its cost would only hold back the first picture."
  (package-test-with-video (buffer session 'ppm)
    (cl-letf (((symbol-function 'vopa-video-mpv--update-picture)
               (lambda (_session) (sleep-for 0.3) nil)))
      (vopa-video-mpv--stop-timer session)
      (vopa-video-mpv--tick buffer))
    (let ((timer (car (package-test-timers buffer))))
      (should timer)
      ;; Half the cost would be 0.15 s.
      (should (< (float-time (time-subtract (timer--time timer) nil))
                 (+ vopa-video-mpv-refresh-interval 0.1))))))

(ert-deftest package-test-slow-picture-is-followed-by-a-pause-of-two-thirds ()
  "After a refresh that drew a picture, the next waits two thirds of
its cost: Emacs's thread keeps 40 % for input, processes and timers,
however dear a frame is."
  (package-test-with-video (buffer session 'ppm)
    (cl-letf (((symbol-function 'vopa-video-mpv--update-picture)
               (lambda (_session) (sleep-for 0.3) t)))
      (vopa-video-mpv--stop-timer session)
      (vopa-video-mpv--tick buffer))
    (let ((timer (car (package-test-timers buffer))))
      (should timer)
      ;; At least 0.2 s from now: the refresh's cost is 0.3 s or more.
      (should (>= (float-time (time-subtract (timer--time timer) nil)) 0.19)))))

(ert-deftest package-test-collection-in-the-pause-is-repaid-later ()
  "A collection in the pause after a refresh does not put the next one
off by its two thirds: they are repaid by the wait for the next frame,
else by the pauses after the next pictures, each at most doubled."
  (package-test-with-video (buffer session 'ppm)
    ;; Busy, not `sleep-for', which would run the refresh's timer.
    (let* ((busy (lambda (seconds) (let ((end (+ (float-time) seconds))) (while (< (float-time) end)))))
           (draw (lambda (_session) (funcall busy 0.03) t)))
      (vopa-video-mpv--schedule session 0.01)
      ;; A collection of 0.3 s leaves 0.2 s owed.
      (cl-letf (((symbol-function 'garbage-collect) (lambda () (funcall busy 0.3) nil)))
        (vopa-video-mpv--collect session 0.01 gcs-done))
      (let ((after (float-time)))
        (should (time-less-p (timer--time (car (package-test-timers buffer))) (+ after 0.01)))
        (should (>= (vopa-video-mpv--owed-left session after) 0.19)))
      ;; A picture drawn at once: its pause of two thirds of 0.03 s or
      ;; more is doubled, and the rest is still owed.
      (cl-letf (((symbol-function 'vopa-video-mpv--update-picture) draw))
        (vopa-video-mpv--stop-timer session)
        (let ((before (float-time)))
          (vopa-video-mpv--tick buffer)
          (should (>= (float-time (time-subtract (timer--time (car (package-test-timers buffer))) before))
                      (+ 0.03 0.02 0.02)))))
      (should (> (vopa-video-mpv--owed-left session (float-time)) 0))
      ;; Half a second with no picture has paid the rest.
      (sleep-for 0.5)
      (cl-letf (((symbol-function 'vopa-video-mpv--update-picture) draw))
        (vopa-video-mpv--stop-timer session)
        (vopa-video-mpv--tick buffer))
      (should-not (vopa-video-mpv--session-owed session)))))

(ert-deftest package-test-collections-come-in-the-pause ()
  "Once a garbage collection has come inside a half-block refresh, the
next ones come in the pause after a refresh, before the refresh that
would set them off: output then waits for one or the other, not both.
None comes in the pause when one came since it was asked for."
  (package-test-with-video (buffer session 'text)
    (let ((gc-cons-threshold (* 8 1024 1024))
          (gc-cons-percentage 0.0001)
          (vopa-video-mpv--collection nil)
          (inside nil) (paused 0))
      ;; Collections left to come from other tests' refreshes would
      ;; reckon the room before any came inside a refresh here.
      (dolist (timer (copy-sequence timer-list))
        (when (eq (timer--function timer) #'vopa-video-mpv--collect)
          (cancel-timer timer)))
      (garbage-collect)
      (cl-letf (((symbol-function 'redisplay) #'ignore)
                ((symbol-function 'vopa-video-mpv--update-picture)
                 ;; A frame conses a third of what sets a collection off.
                 (lambda (_session) (make-list (/ (* 8 1024 1024) 16 3) nil) t)))
        (dotimes (_ 30)
          (vopa-video-mpv--stop-timer session)
          (let ((before gcs-done))
            (vopa-video-mpv--tick buffer)
            (push (/= gcs-done before) inside))
          (dolist (timer (copy-sequence timer-list))
            (when (eq (timer--function timer) #'vopa-video-mpv--collect)
              (cancel-timer timer)
              (let ((before gcs-done))
                (apply #'vopa-video-mpv--collect (timer--args timer))
                (when (/= gcs-done before) (cl-incf paused)))))))
      (vopa-video-mpv--stop-timer session)
      (setq inside (nreverse inside))
      ;; Some came inside at first; none in the last twenty refreshes,
      ;; where some six were due.
      (should (memq t inside))
      (should-not (memq t (last inside 20)))
      (should (>= paused 5))
      ;; One that came after it was asked for stands for it.
      (let ((before gcs-done))
        (vopa-video-mpv--collect session 0.01 (1- gcs-done))
        (should (= gcs-done before))))))

(ert-deftest package-test-quit-during-video-code-reaches-the-minibuffer ()
  "A C-g read while a refresh, the collection after it, or the drawing
of the video's mode or header line runs goes back to the input as the
key, and the next refresh waits until it is read.  All of these run
with `inhibit-quit' set: the C-g only sets `quit-flag', and the timer
due next would signal the quit where a command loop reading keys takes
it and leaves its minibuffer open."
  (package-test-with-video (buffer session 'text)
    ;; (WHAT STEP): STEP runs the code; a C-g comes inside it or just before.
    (pcase-dolist (`(,what ,step)
                   `((refresh ,(lambda () (vopa-video-mpv--tick buffer)))
                     ;; The refresh's own redisplay draws the mode line.
                     (mode-line-in-a-refresh
                      ,(lambda ()
                         (cl-letf (((symbol-function 'vopa-video-mpv--update-picture)
                                    (lambda (_session) (setq quit-flag t) (vopa-video-mpv--fitted-status) t)))
                           (vopa-video-mpv--tick buffer))))
                     (collection ,(lambda () (vopa-video-mpv--collect session 0.01 gcs-done)))
                     (mode-line-name ,(lambda () (setq quit-flag t) (vopa-video-mpv--fitted-name)))
                     (mode-line-status ,(lambda () (setq quit-flag t) (vopa-video-mpv--fitted-status)))
                     (header-line ,(lambda () (setq quit-flag t) (vopa-video-mpv--progress-bar)))))
      (ert-info ((format "C-g during the %s" what))
        (vopa-video-mpv--schedule session 0.01)
        (let ((unread-command-events nil) (passed nil))
          (cl-letf* ((gc (symbol-function 'garbage-collect))
                     ((symbol-function 'garbage-collect)
                      (lambda () (prog1 (funcall gc) (setq quit-flag t))))
                     ((symbol-function 'vopa-video-mpv--update-picture)
                      (lambda (_session) (setq quit-flag t) t)))
            (let ((inhibit-quit t) (this-command nil))
              (funcall step)
              (setq passed (list quit-flag unread-command-events))
              (setq quit-flag nil)))
          (should (equal passed '(nil (7))))
          (should (timer--idle-delay (vopa-video-mpv--session-timer session))))))
    (vopa-video-mpv--stop-timer session)))

(defun package-test-player-dead-p (player)
  "Non-nil when PLAYER has been torn down."
  (equal (vopa-video-mpv--native-command player '("get_version")) '(-3 . "uninitialized")))

(ert-deftest package-test-kill-leaves-nothing-behind ()
  "Killing a video buffer destroys its player, timer and ring files."
  (dolist (method package-test-methods)
    (ert-info ((format "method %s" method))
      (let (player directory)
        (package-test-with-video (buffer session method)
          (setq player (vopa-video-mpv--session-player session)
                directory (vopa-video-mpv--session-directory session))
          (vopa-video-mpv--resize session '(64 . 36))
          (should (package-test-wait-picture buffer 64 36))
          (should (package-test-timers buffer))
          (when (eq method 'ring)
            (should (equal (format "%o" (file-modes directory)) "700"))
            (should (file-in-directory-p directory (vopa-video-mpv--ring-parent)))
            (should (directory-files directory nil "\\.tif\\'")))
          (kill-buffer buffer)
          (should (package-test-player-dead-p player))
          (should-not (package-test-timers buffer))
          (should-not (memq session vopa-video-mpv--sessions))
          (when directory (should-not (file-exists-p directory))))))))

(ert-deftest package-test-quit-key-kills-the-video ()
  (package-test-with-video (buffer session 'ppm)
    (let ((player (vopa-video-mpv--session-player session)))
      (package-test-key "q")
      (should-not (buffer-live-p buffer))
      (should (package-test-player-dead-p player)))))

(ert-deftest package-test-several-videos-at-once ()
  "Two videos play side by side; killing one leaves the other playing."
  (package-test-with-video (first first-session 'ring)
    (package-test-with-video (second second-session 'ppm (package-test-media))
      ;; Both shown, as redisplay would report them.
      (delete-other-windows)
      (switch-to-buffer first)
      (set-window-buffer (split-window) second)
      (dolist (window (window-list)) (vopa-video-mpv--window-changed window))
      (vopa-video-mpv--resize first-session '(64 . 36))
      (vopa-video-mpv--resize second-session '(64 . 48))
      (should (package-test-wait-picture first 64 36))
      (should (package-test-wait-picture second 64 48))
      (should-not (eq (vopa-video-mpv--session-player first-session)
                      (vopa-video-mpv--session-player second-session)))
      (kill-buffer second)
      (should (package-test-player-dead-p (vopa-video-mpv--session-player second-session)))
      (let ((image (vopa-video-mpv--session-image first-session)))
        (should (vopa-test-wait (lambda () (not (eq image (vopa-video-mpv--session-image first-session))))))))))

(ert-deftest package-test-timer-stops-while-hidden ()
  "The refresh timer stops when no window shows the buffer and comes back with one."
  (package-test-with-video (buffer session 'ppm)
    (should (package-test-timers buffer))
    (should (memq #'vopa-video-mpv--window-changed window-size-change-functions))
    (switch-to-buffer (get-buffer-create "*package-test other*"))
    (should (vopa-test-wait (lambda () (null (package-test-timers buffer)))))
    (should-not (vopa-video-mpv--session-timer session))
    (switch-to-buffer buffer)
    ;; What redisplay does when a window shows the buffer again.
    (vopa-video-mpv--window-changed (selected-window))
    (should (package-test-timers buffer))))

(ert-deftest package-test-ring-directory-is-private-and-in-memory ()
  "Rings go to the runtime directory when it is private, else to /dev/shm."
  (skip-unless (file-directory-p "/dev/shm"))
  (let* ((private (make-temp-file (expand-file-name "runtime-" package-test-scratch) t))
         (open (make-temp-file (expand-file-name "open-" package-test-scratch) t))
         (link (expand-file-name "link" package-test-scratch))
         (shm (format "/dev/shm/vopa-video-mpv-%d/" (user-uid))))
    (set-file-modes open #o755)
    (make-symbolic-link private link t)
    ;; (XDG_RUNTIME_DIR PARENT)
    (dolist (row `((,private ,(file-name-as-directory private))
                   (,open ,shm) (,link ,shm) ("relative" ,shm) (nil ,shm)))
      (ert-info ((format "XDG_RUNTIME_DIR %s" (car row)))
        (let ((process-environment (cons (if (car row) (concat "XDG_RUNTIME_DIR=" (car row))
                                           "XDG_RUNTIME_DIR")
                                         process-environment)))
          (should (equal (vopa-video-mpv--ring-parent) (cadr row))))))
    (should (equal (format "%o" (file-modes shm)) "700"))))

(ert-deftest package-test-ring-writes-nothing-to-disk ()
  "Where a private tmpfs exists, playing writes nothing to disk."
  (skip-unless (file-directory-p "/dev/shm"))
  (let ((write-bytes (lambda ()
                       (with-temp-buffer
                         (insert-file-contents (format "/proc/%d/io" (emacs-pid)))
                         (re-search-forward "^write_bytes: \\([0-9]+\\)")
                         (string-to-number (match-string 1))))))
    (package-test-with-video (buffer session 'ring)
      (vopa-video-mpv--resize session '(640 . 360))
      (should (package-test-wait-picture buffer 640 360))
      (let ((before (funcall write-bytes))
            (first (plist-get (cdr (vopa-video-mpv--session-image session)) :vopa-video-mpv-seq)))
        (should (vopa-test-wait
                 (lambda () (> (plist-get (cdr (vopa-video-mpv--session-image session))
                                          :vopa-video-mpv-seq)
                               (+ first 10)))))
        ;; Ten frames of 691 328 bytes went to the ring meanwhile.
        (should (< (- (funcall write-bytes) before) 100000))))))

(ert-deftest package-test-hidden-video-draws-nothing-but-plays-on ()
  "A buried video decodes no picture and writes no ring file; its sound
plays on, or it pauses with `vopa-video-mpv-pause-when-hidden'.  Shown
again, it draws and its mode line is right."
  ;; (PAUSE-WHEN-HIDDEN SOUND-KNOWN): with SOUND-KNOWN nil it is hidden
  ;; before the audio output's change was handled, which on two busy
  ;; cores may come after the first picture.
  (pcase-dolist (`(,pause-when-hidden ,sound-known) '((nil t) (t t) (nil nil)))
    (ert-info ((format "pause when hidden: %s, sound known: %s" pause-when-hidden sound-known))
      (let ((vopa-video-mpv-pause-when-hidden pause-when-hidden))
        (package-test-with-video (buffer session 'ring (package-test-media))
          (vopa-video-mpv--resize session '(64 . 48))
          (should (package-test-wait-picture buffer 64 48))
          (unless sound-known
            (should (vopa-test-wait (lambda () (vopa-video-mpv--value session "current-ao"))))
            (remhash "current-ao" (vopa-video-mpv--session-values session)))
          (switch-to-buffer (get-buffer-create "*package-test other*"))
          (should (vopa-test-wait (lambda () (null (package-test-timers buffer)))))
          (let ((player (vopa-video-mpv--session-player session)))
            (should (vopa-test-wait (lambda () (null (vopa-video-mpv--get session "vid")))))
            ;; A frame the ring began before the track went may still come
            ;; (on a loaded machine, a while after): take until it is quiet.
            (should (cl-loop repeat 20
                             do (vopa-video-mpv--native-async-take player)
                             (sleep-for 0.2)
                             thereis (not (vopa-video-mpv--native-async-take player))))
            (let ((position (vopa-video-mpv--get session "time-pos" 'float)))
              (sleep-for 0.5)
              (should-not (vopa-video-mpv--native-async-take player))
              (should (eq (vopa-video-mpv--get session "pause" 'bool) pause-when-hidden))
              (if pause-when-hidden
                  ;; It stands still over half a second.  Read just after
                  ;; the pause, the position once moved on by 57 ms more
                  ;; (under ASan, in a whole run on 13 cores).
                  (should (vopa-test-wait
                           (lambda ()
                             (let ((at (vopa-video-mpv--get session "time-pos" 'float)))
                               (sleep-for 0.5)
                               (< (- (vopa-video-mpv--get session "time-pos" 'float) at) 0.05)))))
                ;; A loaded machine may keep playback behind the clock.
                (should (vopa-test-wait
                         (lambda () (> (vopa-video-mpv--get session "time-pos" 'float) (+ position 0.3)))))
                (should-not (vopa-video-mpv--native-async-take player)))))
          (switch-to-buffer buffer)
          (vopa-video-mpv--window-changed (selected-window))
          (should (equal (vopa-video-mpv--get session "vid") 1))
          (should-not (vopa-video-mpv--get session "pause" 'bool))
          (let ((image (vopa-video-mpv--session-image session)))
            (should (vopa-test-wait
                     (lambda () (not (eq image (vopa-video-mpv--session-image session)))))))
          (should (string-match-p "\\` Playing " vopa-video-mpv--mode-line)))))))

(ert-deftest package-test-hidden-video-without-sound-plays-on ()
  "A buried video that plays no sound goes on playing all the same: one
with no audio track, and one whose audio output cannot open (\"pcm\"
into a missing directory, as on a machine without sound).  Shown
again, its mode line tells where it is, not where it was hidden."
  (let ((silent (package-test-make "silent.mkv" "-f" "lavfi" "-i" "testsrc2=size=64x48:rate=10:d=130"
                                   "-c:v" "mpeg4" "-g" "1"))
        (no-output `(("ao" . "pcm")
                     ("ao-pcm-file" . ,(expand-file-name "none/out.wav" package-test-scratch)))))
    ;; (METHOD SOURCE OPTIONS)
    (pcase-dolist (`(,method ,source ,options) `((ppm ,silent nil) (ring ,silent nil)
                                                 (ppm ,(package-test-media) ,no-output)))
      (ert-info ((format "%s %s %S" method (file-name-nondirectory source) options))
        (let ((vopa-video-mpv-mpv-options (or options vopa-video-mpv-mpv-options)))
          (package-test-with-video (buffer session method source)
            (vopa-video-mpv--resize session '(64 . 48))
            (should (package-test-wait-picture buffer 64 48))
            (switch-to-buffer (get-buffer-create "*package-test other*"))
            (should (vopa-test-wait (lambda () (vopa-video-mpv--session-hidden session))))
            (let ((position (vopa-video-mpv--get session "time-pos" 'float)))
              (should (vopa-test-wait (lambda () (> (vopa-video-mpv--get session "time-pos" 'float)
                                                    (+ position 2.0))))))
            (switch-to-buffer buffer)
            (vopa-video-mpv--window-changed (selected-window))
            (should (vopa-test-wait
                     (lambda ()
                       (and (string-match "\\` Playing \\([0-9][0-9]\\):\\([0-9][0-9]\\)/" vopa-video-mpv--mode-line)
                            (< (abs (- (+ (* 60 (string-to-number (match-string 1 vopa-video-mpv--mode-line)))
                                          (string-to-number (match-string 2 vopa-video-mpv--mode-line)))
                                       (vopa-video-mpv--get session "time-pos" 'float)))
                               1.5)))))))))))

(ert-deftest package-test-exit-removes-ring-directories ()
  "Leaving Emacs with a video playing removes the ring's directory."
  (let ((result
         (package-test-package-emacs
          nil
          `(progn
             (setq vopa-video-mpv-module-file ,vopa-test-module
                   vopa-video-mpv-display-method 'ring)
             (let* ((session (buffer-local-value 'vopa-video-mpv--current (vopa-video-mpv-play)))
                    (deadline (+ (float-time) 20)))
               (vopa-video-mpv--resize session '(64 . 36))
               (while (and (not (vopa-video-mpv--session-image session)) (< (float-time) deadline))
                 (sleep-for 0.05))
               (prin1 (and (vopa-video-mpv--session-image session)
                           (vopa-video-mpv--session-directory session)))
               (kill-emacs 0))))))
    (should (equal (car result) 0))
    (should (stringp (cdr result)))
    (should-not (file-exists-p (cdr result)))))

(ert-deftest package-test-asking-for-a-file-loads-libmpv-meanwhile ()
  "While a command asks which file to play, libmpv loads off Emacs's thread."
  (let ((result
         (vopa-test-emacs
          nil
          `(progn
             (add-to-list 'load-path ,(expand-file-name "lisp" vopa-test-source-dir))
             (require 'vopa-video-mpv)
             (setq vopa-video-mpv-module-file ,vopa-test-module)
             (let ((mapped (lambda ()
                             (with-temp-buffer
                               ;; insert-file-contents reads 16 kB of a /proc file at most.
                               (call-process "cat" nil t nil (format "/proc/%d/maps" (emacs-pid)))
                               (goto-char (point-min))
                               (and (re-search-forward "/libmpv\\.so" nil t) t))))
                   (deadline (+ (float-time) 20)))
               (cl-letf (((symbol-function 'read-file-name) (lambda (&rest _) "/tmp/some-video.mp4")))
                 (vopa-video-mpv--read-file "Play video file"))
               ;; Nothing here asks the module for libmpv.
               (while (and (not (funcall mapped)) (< (float-time) deadline))
                 (sleep-for 0.01))
               (prin1 (list (funcall mapped) vopa-video-mpv--sessions))
               (kill-emacs 0))))))
    (should (equal result '(0 t nil)))))

(ert-deftest package-test-ring-directories-of-dead-emacsen-are-removed ()
  "A ring directory left by a process that is gone goes when a ring is made."
  ;; A place of this test's own: another Emacs making a ring in the
  ;; shared one (this suite under another variant, say) would remove
  ;; the dead process's directories while they are being filled.
  (let* ((runtime (with-file-modes #o700 (make-temp-file "vopa-runtime-" t)))
         (process-environment (cons (concat "XDG_RUNTIME_DIR=" runtime) process-environment))
         (temporary-file-directory (vopa-video-mpv--ring-parent))
         (dead-pid (1+ (with-temp-buffer
                         (insert-file-contents "/proc/sys/kernel/pid_max")
                         (read (current-buffer)))))
         (stale (make-temp-file (format "vopa-video-mpv-%d-" dead-pid) t))
         (alive (make-temp-file (format "vopa-video-mpv-%d-" (emacs-pid)) t))
         ;; Only named like a ring: what it holds is not the package's.
         (foreign (make-temp-file (format "vopa-video-mpv-%d-" dead-pid) t)))
    (write-region "" nil (expand-file-name "frame-0.tif" stale))
    (write-region "" nil (expand-file-name "frame-1.tif" foreign))
    (write-region "" nil (expand-file-name "notes.txt" foreign))
    (unwind-protect
        (package-test-with-video (buffer session 'ring)
          (should (equal temporary-file-directory (file-name-as-directory runtime)))
          (should-not (file-exists-p stale))
          (should (file-directory-p alive))
          (should (file-exists-p (expand-file-name "notes.txt" foreign)))
          (should (string-prefix-p (format "vopa-video-mpv-%d-" (emacs-pid))
                                   (file-name-nondirectory
                                    (vopa-video-mpv--session-directory session)))))
      (delete-directory stale t)
      (delete-directory alive t)
      (delete-directory foreign t)
      (delete-directory runtime t))))

;;;; Errors a user can act on

(ert-deftest package-test-unplayable-file-shows-libmpv-reason ()
  (let ((file (expand-file-name "not-a-video.mkv" package-test-scratch)))
    (with-temp-file file (insert (make-string 4096 ?x)))
    (package-test-with-video (buffer session 'ppm file)
      (should (vopa-test-wait (lambda () (vopa-video-mpv--session-error session))))
      (should (string-match-p (concat "\\`Cannot play " (regexp-quote file) ": [a-z]")
                              (vopa-video-mpv--session-error session)))
      (should (equal (buffer-string) (vopa-video-mpv--session-error session)))
      (should (string-match-p "Error" vopa-video-mpv--mode-line)))))

(defconst package-test-refused-sources
  '(("/nonexistent/video.mkv" "No such file: /nonexistent/video.mkv")
    ;; Nothing typed at the prompt for a URL.
    ("" "No file or URL to play"))
  "Sources that are refused before any buffer is made, and what is said.")

(ert-deftest package-test-missing-file-is-refused ()
  (pcase-dolist (`(,source ,message) package-test-refused-sources)
    (ert-info ((format "%S" source))
      (let ((before (length (buffer-list))))
        (should (equal (cadr (should-error (vopa-video-mpv-play source) :type 'user-error))
                       message))
        (should (= before (length (buffer-list))))))))

(ert-deftest package-test-file-name-with-colon-is-a-file ()
  "A relative file name with a colon plays as a file, not a URL."
  (let* ((default-directory (file-name-as-directory package-test-scratch))
         (file (expand-file-name "S01E01:clip.mkv")))
    (copy-file (package-test-media) file t)
    (package-test-with-video (buffer session 'ppm "S01E01:clip.mkv")
      (should (equal (vopa-video-mpv--session-source session) file))
      (should (vopa-test-wait (lambda () (vopa-video-mpv--get session "duration" 'float))))
      (should-not (vopa-video-mpv--session-error session)))))

(ert-deftest package-test-missing-libmpv-names-the-package ()
  (let ((before (length (buffer-list))))
    (cl-letf (((symbol-function 'vopa-video-mpv--native-available-p) #'ignore))
      (should (string-match-p "install the Debian package libmpv2"
                              (cadr (should-error (vopa-video-mpv-play) :type 'user-error)))))
    (should (= before (length (buffer-list))))))

(ert-deftest package-test-failed-start-leaves-no-buffer-or-session ()
  "An error while the video buffer is being set up takes the buffer with it."
  (let ((before (length (buffer-list)))
        (sessions vopa-video-mpv--sessions)
        (vopa-video-mpv-mode-hook (list (lambda () (error "Hook fails")))))
    (should-error (vopa-video-mpv-play))
    (should (= before (length (buffer-list))))
    (should (equal sessions vopa-video-mpv--sessions))))

(ert-deftest package-test-forced-gpu-without-overlay-is-refused ()
  (should (string-match-p "GPU overlay is not available"
                          (cadr (should-error (let ((vopa-video-mpv-display-method 'gpu))
                                                (vopa-video-mpv-play))
                                              :type 'user-error)))))

;;;; What the buffer says when there is no picture, or no more

(defun package-test-make (name &rest args)
  "Make the file NAME in the scratch directory with ffmpeg ARGS; return it.
ARGS come before the output file; the file is made once."
  (let ((file (expand-file-name name package-test-scratch)))
    (unless (file-exists-p file)
      (apply #'vopa-test-call "ffmpeg" "-loglevel" "error" "-y" (append args (list file))))
    file))

(defun package-test-tone (name &rest args)
  "A 20 s MP3 titled \"A sine\" named NAME; ARGS add inputs and maps."
  (apply #'package-test-make name "-f" "lavfi" "-i" "sine=duration=20:sample_rate=8000"
         (append args '("-c:a" "libmp3lame" "-metadata" "title=A sine"))))

(ert-deftest package-test-audio-only-shows-title-and-position ()
  "An audio file says what plays and where; one with a cover shows the cover."
  (package-test-with-video (buffer session 'ppm (package-test-tone "tone.mp3"))
    (should (vopa-test-wait
             (lambda () (string-match-p "\\`A sine\naudio only\n00:0[1-9]/00:20\\'"
                                        (buffer-string))))))
  (let ((covered (package-test-tone "covered.mp3" "-f" "lavfi" "-i" "color=c=red:size=64x64:d=1"
                                    "-frames:v" "1" "-map" "0:a" "-map" "1:v" "-c:v" "png"
                                    "-disposition:v" "attached_pic")))
    (dolist (method package-test-methods)
      (ert-info ((format "method %s" method))
        (package-test-with-video (buffer session method covered)
          (vopa-video-mpv--resize session '(32 . 32))
          (should (package-test-wait-picture
                   buffer 32 32 (lambda (picture)
                                  (package-test-close-p (funcall (nth 2 picture) 16 16)
                                                        '(255 0 0))))))))))

;; The ring's picture buffers for a 4000x2000 window: a frame of 4 bytes
;; a pixel and a TIFF of 3, about 55 MB, more than the player's own growth.
(ert-deftest package-test-ring-gives-back-its-buffers-when-no-picture-comes ()
  "A file with sound only, or one that fails to open, leaves no picture buffers.
The ring makes them at its window's size before libmpv tells whether
a picture comes."
  (skip-unless (not vopa-test-sanitized))
  (let ((bad (expand-file-name "garbage.mkv" package-test-scratch))
        (size (cons (frame-width) (frame-height))))
    (with-temp-file bad (insert (make-string 4096 ?x)))
    ;; libmpv's libraries are loaded and stay: measure from there.
    (vopa-video-mpv--load-module)
    (vopa-video-mpv--native-destroy (vopa-test-create))
    (unwind-protect
        (dolist (source (list (package-test-tone "tone.mp3") bad))
          (ert-info (source)
            ;; A video's end puts a batch frame back at its terminal's size.
            (set-frame-size nil 4000 2000)
            (garbage-collect)
            (let ((before (vopa-test-rss-kb)))
              (package-test-with-video (buffer session 'ring source)
                (should (> (cdr (vopa-video-mpv--session-box session)) 1990))
                (should (vopa-test-wait (lambda () (or (vopa-video-mpv--session-audio-only session)
                                                       (vopa-video-mpv--session-error session)))))
                (should (vopa-test-wait (lambda () (< (- (vopa-test-rss-kb) before) (* 30 1024)))))))))
      (set-frame-size nil (car size) (cdr size)))))

(ert-deftest package-test-network-file-that-cannot-play-says-why ()
  "A stream with no picture says so with the cache state, and so does one
that libmpv buffers; libmpv's error shows when it comes."
  (skip-unless (executable-find "python3"))
  (let* ((dir (make-temp-file (expand-file-name "served-" package-test-scratch) t))
         (video '("-f" "lavfi" "-i" "testsrc2=size=320x240:rate=25:d=20"
                  "-c:v" "libx264" "-preset" "ultrafast"))
         (vopa-video-mpv-stall-seconds 1))
    ;; ffmpeg writes an MP4's index at its end unless told otherwise.
    (copy-file (apply #'package-test-make "late-index.mp4" video)
               (expand-file-name "late-index.mp4" dir))
    (copy-file (apply #'package-test-make "early-index.mp4" (append video '("-movflags" "+faststart")))
               (expand-file-name "early-index.mp4" dir))
    ;; The early-index file is about 90 KB a second of video, sent at 32.
    (pcase-dolist (`(,name ,pause ,text ,state)
                   '(("late-index.mp4" 0
                      "\\`No picture from http://[^ ]+ after [0-9]+ s: cache [0-9.]+ s, [0-9.]+[kMG]?B, input ended\\'"
                      "\\` Waiting ")
                     ("missing.mp4" 0 "\\`Cannot play http://[^ ]+: [a-z]" "\\` Error")
                     ("early-index.mp4" 0.5 nil "\\` Buffering (cache [0-9.]+ s, [0-9.]+[kMG]?B) ")))
      (ert-info ((format "file %s" name))
        (let ((server (vopa-test-serve dir pause)))
          (unwind-protect
              (package-test-with-video (buffer session 'ppm (format "http://127.0.0.1:%d/%s"
                                                                     (cdr server) name))
                (vopa-video-mpv--resize session '(64 . 48))
                (when text
                  (should (vopa-test-wait (lambda () (string-match-p text (buffer-string))) 20)))
                (should (vopa-test-wait (lambda () (string-match-p state vopa-video-mpv--mode-line))
                                        20)))
            (delete-process (car server))))))))

(ert-deftest package-test-stream-read-to-its-end-without-a-picture-is-not-paused ()
  "A stream that libmpv read to its end with no picture says it waits from
then on, not \"Paused\": libmpv pauses at the end of any file it keeps
open, and the user paused nothing."
  (skip-unless (executable-find "python3"))
  (let* ((dir (make-temp-file (expand-file-name "served-" package-test-scratch) t))
         (vopa-video-mpv-stall-seconds 600))
    ;; ffmpeg writes an MP4's index at its end unless told otherwise.
    (copy-file (package-test-make "late-index.mp4" "-f" "lavfi" "-i" "testsrc2=size=320x240:rate=25:d=20"
                                  "-c:v" "libx264" "-preset" "ultrafast")
               (expand-file-name "late-index.mp4" dir))
    (let ((server (vopa-test-serve dir 0)))
      (unwind-protect
          (package-test-with-video (buffer session 'ppm (format "http://127.0.0.1:%d/late-index.mp4"
                                                                 (cdr server)))
            ;; The window says so, long before the stall is called one.
            (should (vopa-test-wait
                     (lambda () (string-match-p "\\`Waiting for a picture from http://[^ ]+: cache "
                                                (buffer-string)))
                     20))
            (should (vopa-test-wait (lambda () (vopa-video-mpv--value session "eof-reached")) 20))
            (vopa-video-mpv--update-status session)
            (should (string-match-p "\\` Waiting " vopa-video-mpv--mode-line)))
        (delete-process (car server))))))

(defun package-test-end-state ()
  "Wait until the mode line says the video stands at its end; return non-nil then.
Its position is the duration, not the last frame's time."
  (vopa-test-wait (lambda () (string-match-p "\\` End \\(00:02/00:02\\|02:10/02:10\\) "
                                             vopa-video-mpv--mode-line))))

(ert-deftest package-test-end-of-file-says-end-and-space-plays-again ()
  "At the end, reached by playing or by a seek past it, the mode line says
\"End\", and SPC plays from the start."
  (let ((short (package-test-make "short.mkv" "-f" "lavfi" "-i" "testsrc2=size=64x48:rate=10:d=2"
                                  "-c:v" "mpeg4" "-g" "1")))
    (pcase-dolist (`(,file ,keys) `((,short nil) (,(package-test-media) ("<up>" "<up>" "<up>"))))
      (ert-info ((format "file %s, keys %s" file keys))
        (package-test-with-video (buffer session 'ppm file)
          ;; Frames are drawn, as in a window: libmpv plays on only then.
          (vopa-video-mpv--resize session '(64 . 48))
          (should (package-test-wait-picture buffer 64 48))
          (mapc #'package-test-key keys)
          (should (package-test-end-state))
          (package-test-key "SPC")
          (should (vopa-test-wait
                   (lambda () (and (< (vopa-video-mpv--get session "time-pos" 'float) 1.5)
                                   (string-match-p "\\` Playing " vopa-video-mpv--mode-line))))))))))

(ert-deftest package-test-no-sound-is-no-failure-of-a-picture ()
  "Where no audio output opens, a file whose picture played to its end is no
failure (the next one in the playlist plays, nothing said but, once, that
there is no sound), but a file of sound alone is."
  (let* ((short (package-test-make "short-tone.mkv" "-f" "lavfi" "-i" "testsrc2=size=64x48:rate=10:d=1"
                                   "-f" "lavfi" "-i" "sine=duration=1:sample_rate=8000"
                                   "-c:v" "mpeg4" "-g" "1" "-c:a" "mp2"))
         ;; libmpv's output to a file, in a directory that is not there.
         (vopa-video-mpv-mpv-options `(("ao" . "pcm")
                                       ("ao-pcm-file" . ,(expand-file-name "none/out.wav"
                                                                           package-test-scratch))))
         (said nil)
         (vopa-video-mpv--silence-said nil))
    (cl-letf* ((real-message (symbol-function 'message))
               ((symbol-function 'message)
                (lambda (format-string &rest args)
                  (when format-string (push (apply #'format format-string args) said))
                  (apply real-message format-string args))))
      (package-test-with-video (buffer session 'ppm (list short (package-test-media)))
        (vopa-video-mpv--resize session '(64 . 48))
        (should (vopa-test-wait (lambda () (and (eql (vopa-video-mpv--get session "playlist-pos" 'int) 1)
                                                (> (or (vopa-video-mpv--get session "time-pos" 'float) 0)
                                                   0.5)))))
        (should-not (vopa-video-mpv--session-error session))
        (should-not (cl-find-if (lambda (text) (string-search "Cannot play" text)) said))
        (should (= (cl-count "vopa-video-mpv: No audio output could be opened; playing without sound"
                             said :test #'equal)
                   1)))
      (package-test-with-video (buffer session 'ppm (package-test-tone "tone.mp3"))
        (should (vopa-test-wait
                 (lambda () (string-match-p (concat "\\`Cannot play .*tone\\.mp3: audio output initialization failed: "
                                                    "no sound device or sound server could be opened\\'")
                                            (buffer-string)))))))))

(defun package-test-said (key)
  "Press KEY; return what it said of the playlist's end, or nil.
Once the file plays, the key says it itself, as a `user-error'; while
the file loads after the playlist changed, libmpv's reply to its
command does, on a later refresh."
  (let ((mark (with-current-buffer (messages-buffer) (point-max))))
    (condition-case err
        (progn
          (package-test-key key)
          (vopa-test-wait
           (lambda ()
             (with-current-buffer (messages-buffer)
               (seq-find (lambda (line) (member line '("First entry" "Last entry")))
                         (split-string (buffer-substring mark (point-max)) "\n"))))))
      (user-error (cadr err)))))

(ert-deftest package-test-playlist-ends-are-named ()
  (let ((media (package-test-media)))
    (package-test-with-video (buffer session 'ppm (list media media))
      (should (vopa-test-wait (lambda () (vopa-video-mpv--get session "time-pos" 'float))))
      (pcase-dolist (`(,key ,expected) '(("<" "First entry") (">" nil) (">" "Last entry")))
        (ert-info ((format "key %s" key))
          (if expected
              (should (equal (package-test-said key) expected))
            (package-test-key key)))))))

(ert-deftest package-test-revert-reloads-at-the-position ()
  "`g' loads the video again and goes on where it was."
  (package-test-with-video (buffer session 'ppm (package-test-media))
    (let ((loads 0))
      (advice-add 'vopa-video-mpv--events :filter-return
                  (lambda (events)
                    (setq loads (+ loads (cl-count 'file-loaded events
                                                   :key (lambda (e) (plist-get e :event)))))
                    events)
                  '((name . package-test-count-loads)))
      (unwind-protect
          (progn
            (should (vopa-test-wait (lambda () (= loads 1))))
            (vopa-video-mpv--command session "seek" "40" "absolute")
            (vopa-video-mpv-pause)
            (should (vopa-test-wait (lambda () (> (vopa-video-mpv--get session "time-pos" 'float) 39.5))))
            (package-test-key "g")
            (should (vopa-test-wait (lambda () (= loads 2))))
            (should (vopa-test-wait (lambda () (vopa-video-mpv--get session "time-pos" 'float))))
            (should (< 39.5 (vopa-video-mpv--get session "time-pos" 'float) 41))
            ;; Only this load starts there: the start is put back without
            ;; waiting for libmpv's core, so it may be set a moment later.
            (should (vopa-test-wait (lambda () (equal (vopa-video-mpv--get session "start" 'string) "none")))))
        (advice-remove 'vopa-video-mpv--events 'package-test-count-loads)))))

(ert-deftest package-test-play-script-prints-the-duration ()
  "scripts/play --batch ends with the position and the duration it played."
  (let ((process-environment (cons (concat "VOPA_VIDEO_MPV_MODULE=" vopa-test-module)
                                   process-environment)))
    (with-temp-buffer
      (should (eq 0 (call-process (expand-file-name invocation-name invocation-directory)
                                  nil t nil "--batch" "-Q"
                                  "-l" (expand-file-name "scripts/play-batch.el" vopa-test-source-dir)
                                  "-f" "vopa-play-batch")))
      (should (string-match-p "^position: [0-9.]+ s of [0-9.]+ s$" (buffer-string))))))

(ert-deftest package-test-scaler-threads-are-capped ()
  "The software scaler runs on one thread unless the user says otherwise:
it sets itself up once per thread, which delays each file's first picture."
  ;; (OPTION USER-OPTIONS EXPECTED), OPTION `default' for the package's own.
  (dolist (row '((default nil "1") (4 nil "4") (nil nil "auto") (4 (("zimg-threads" . "2")) "2")))
    (ert-info ((format "%S" row))
      (let ((vopa-video-mpv-scaler-threads
             (if (eq (nth 0 row) 'default)
                 (eval (car (get 'vopa-video-mpv-scaler-threads 'standard-value)) t)
               (nth 0 row)))
            (vopa-video-mpv-mpv-options (append vopa-test-options (nth 1 row))))
        (package-test-with-video (buffer session 'ring)
          (should (equal (vopa-video-mpv--get session "options/zimg-threads" 'string) (nth 2 row))))))))

;;;; Audio outputs

(defun package-test-ao (session)
  "The \"ao\" option of SESSION's player, as libmpv gives it back."
  (vopa-video-mpv--get session "options/ao" 'string))

(defun package-test-played-p (session)
  "Wait until SESSION's player has played a little; non-nil when it did."
  (vopa-test-wait (lambda () (> (or (vopa-video-mpv--get session "time-pos" 'float) 0) 0.2))))

(defun package-test-silence ()
  "A 5 s video whose sound is silence, in a format that needs no output of its own."
  (package-test-make "silence.mkv" "-f" "lavfi" "-i" "testsrc2=size=64x48:rate=10:d=5"
                     "-f" "lavfi" "-i" "anullsrc=sample_rate=8000:duration=5"
                     "-c:v" "mpeg4" "-c:a" "pcm_s16le" "-shortest"))

(ert-deftest package-test-audio-output-is-learned-for-later-players ()
  "What a player found of the audio outputs goes to later players: the
one that opened first then the rest, or where none opened those that
fail fast.  The user's own choice is left alone and teaches nothing.
libmpv's own search of outputs is not run here: it may find a sound
device, and under AddressSanitizer PipeWire's start hangs.  The
\"pcm\" output (a file) always opens, \"nosuch\" never."
  (let* ((file (package-test-silence))
         (pcm `(("ao-pcm-file" . ,(expand-file-name "sound.wav" package-test-scratch))))
         (vopa-video-mpv--audio-output 'none)
         ;; No sound device or server shows itself.
         (vopa-video-mpv--sound-files nil)
         (vopa-video-mpv--sound-variables nil))
    ;; (LEARNED SOUNDLESS USER-OPTIONS AO-GIVEN LEARNED-AFTER)
    (dolist (row `((nil "pcm" ,pcm "pcm" "pcm")
                   (none "pcm" ,pcm "pcm" "pcm")
                   ("pcm" "nosuch" ,pcm "pcm," "pcm")
                   ("pcm" "nosuch" (("ao" . "nosuch")) "nosuch" "pcm")
                   (none "nosuch" nil "nosuch" none)))
      (ert-info ((format "%S" row))
        (let ((vopa-video-mpv--soundless-outputs (nth 1 row))
              (vopa-video-mpv-mpv-options (nth 2 row)))
          (setq vopa-video-mpv--audio-output (nth 0 row))
          (package-test-with-video (buffer session 'ring file)
            (should (string-prefix-p (nth 3 row) (package-test-ao session)))
            (should (package-test-played-p session))
            (should (package-test-restart-handled-p session))
            (should (equal vopa-video-mpv--audio-output (nth 4 row)))))))
    ;; A file with no sound teaches nothing.
    (let ((vopa-video-mpv-mpv-options pcm))
      (setq vopa-video-mpv--audio-output "pcm")
      (package-test-with-video (buffer session 'ring)
        (should (package-test-played-p session))
        (should (equal vopa-video-mpv--audio-output "pcm"))))))

;; The events of a file's start are handled; its sound has opened, or not.
(defun package-test-restart-handled-p (session)
  "Wait until the package has handled SESSION's first `playback-restart'."
  (vopa-test-wait (lambda () (and (vopa-video-mpv--session-loaded session)
                                  (null (vopa-video-mpv--session-sound-opening session))))))

(ert-deftest package-test-audio-output-is-learned-when-its-value-comes-late ()
  "The audio output's value may come in a later batch of events than the
restart it goes with: the output that opened is learned all the same,
never taken for none that could."
  (let* ((file (package-test-silence))
         (vopa-video-mpv-mpv-options
          `(("ao-pcm-file" . ,(expand-file-name "sound.wav" package-test-scratch))))
         (vopa-video-mpv--soundless-outputs "pcm")
         (vopa-video-mpv--audio-output 'none)
         (vopa-video-mpv--sound-files nil)
         (vopa-video-mpv--sound-variables nil)
         (real-events (symbol-function 'vopa-video-mpv--events))
         (holding t))
    ;; The changes of "current-ao" are held back until the check is done.
    (cl-letf (((symbol-function 'vopa-video-mpv--events)
               (lambda (session)
                 (let ((events (funcall real-events session)))
                   (if holding (seq-remove #'package-test-ao-change-p events) events)))))
      (package-test-with-video (buffer session 'ring file)
        (should (package-test-restart-handled-p session))
        (should-not (vopa-video-mpv--value session "current-ao"))
        (should (equal vopa-video-mpv--audio-output "pcm"))
        (setq holding nil)))))

(defun package-test-ao-change-p (event)
  "Non-nil when EVENT is a change of the audio output's value."
  (and (eq (plist-get event :event) 'property-change)
       (equal (plist-get event :name) "current-ao")))

(ert-deftest package-test-first-player-skips-slow-outputs-where-no-sound-shows ()
  "Before any player has told of the audio outputs, the first is given
those that fail fast only where no sound device or server shows
itself: elsewhere libmpv's own search is left as it is.  The user's
choice is left alone."
  (let* ((dir (make-temp-file "vopa-sound-" t))
         (device (expand-file-name "snd" dir))
         (vopa-video-mpv--audio-output nil)
         (vopa-video-mpv--soundless-outputs "fast,outputs"))
    (make-directory (expand-file-name "pulse" dir))
    (write-region "" nil (expand-file-name "pulse/native" dir))
    (unwind-protect
        ;; (FILES VARIABLES ENVIRONMENT USER-OPTIONS AO-GIVEN)
        (dolist (row `(((,device "pulse/native") ("VOPA_NO_SUCH") nil nil "fast,outputs")
                       ((,dir) nil nil nil nil)
                       (("pulse/native") nil (,(concat "XDG_RUNTIME_DIR=" dir)) nil nil)
                       (("pulse/native") nil ("XDG_RUNTIME_DIR=") nil "fast,outputs")
                       (nil ("VOPA_SOUND_SERVER") ("VOPA_SOUND_SERVER=host") nil nil)
                       (nil ("VOPA_SOUND_SERVER") ("VOPA_SOUND_SERVER=") nil "fast,outputs")
                       (nil nil nil (("ao" . "mine")) "mine")))
          (ert-info ((format "%S" row))
            (let ((vopa-video-mpv--sound-files (nth 0 row))
                  (vopa-video-mpv--sound-variables (nth 1 row))
                  (process-environment (append (nth 2 row) process-environment))
                  (vopa-video-mpv-mpv-options (nth 3 row)))
              (should (equal (mapcar #'cdr (cl-remove "ao" (vopa-video-mpv--player-options)
                                                      :key #'car :test-not #'equal))
                             (and (nth 4 row) (list (nth 4 row))))))))
      (delete-directory dir t))))

;;;; Hardware decoders

(ert-deftest package-test-hardware-decoders-are-not-tried-without-a-device ()
  "A player tries no hardware decoder where none of their devices is there.
libmpv would try each before the first frame; a user's choice stands."
  (let ((dir (make-temp-file "vopa-dri" t)))
    (write-region "" nil (expand-file-name "renderD128" dir))
    (unwind-protect
        ;; (DEVICE-FILES USER-OPTIONS HWDEC-OF-THE-PLAYER)
        (dolist (row `((nil nil "no")
                       ((,(expand-file-name "*" dir)) nil "auto-copy")
                       (nil (("hwdec" . "vaapi")) "vaapi")))
          (ert-info ((format "%S" row))
            (let ((vopa-video-mpv--decoder-device-files (nth 0 row))
                  (vopa-video-mpv-mpv-options (append vopa-test-options (nth 1 row))))
              (package-test-with-video (buffer session 'ring)
                (should (equal (vopa-video-mpv--get session "options/hwdec" 'string)
                               (nth 2 row)))))))
      (delete-directory dir t))))

;;;; Memory

(ert-deftest package-test-memory-comes-back-after-videos ()
  "Killing every video buffer gives back what their 1080p videos took."
  (skip-unless (not vopa-test-sanitized))
  (let ((file (package-test-make "1080p.mp4" "-f" "lavfi" "-i" "testsrc2=size=1920x1080:rate=30:d=2"
                                 "-c:v" "libx264" "-preset" "ultrafast" "-pix_fmt" "yuv420p")))
    ;; libmpv's libraries are loaded and stay: measure from there.
    (vopa-video-mpv--native-destroy (vopa-test-create))
    (vopa-test-reaped)
    (garbage-collect)
    (let ((before (vopa-test-rss-kb)))
      (dotimes (_ 3)
        (package-test-with-video (buffer session 'ring file)
          (vopa-video-mpv--resize session '(640 . 360))
          (should (package-test-wait-picture buffer 640 360))
          (should (vopa-test-wait (lambda () (> (vopa-video-mpv--get session "time-pos" 'float) 1.0))))))
      (vopa-test-reaped)
      (garbage-collect)
      (should (< (- (vopa-test-rss-kb) before) (* 50 1024))))))

;;;; The module's build, and the package as a package

(defun package-test-package-emacs (env form)
  "Run FORM in a fresh batch Emacs that has loaded the package, with no sound.
ENV is added to the environment."
  (vopa-test-emacs env
                   `(progn (add-to-list 'load-path ,(expand-file-name "lisp" vopa-test-source-dir))
                           (require 'vopa-video-mpv)
                           (setq vopa-video-mpv-mpv-options '(("ao" . "null")))
                           ,form)))

(defun package-test-fresh-emacs (env form)
  "Run FORM in a fresh batch Emacs with the package on its load path.
ENV is added to the environment; the module is not loaded."
  (package-test-package-emacs (append '("VOPA_VIDEO_MPV_MODULE" "LD_PRELOAD") env) form))

(ert-deftest package-test-offers-to-build-a-missing-module ()
  "Playing without a module asks, builds it with CMake, loads it and plays."
  (skip-unless (not vopa-test-sanitized))
  (let* ((build (expand-file-name "module-build" package-test-scratch))
         (result
          (package-test-fresh-emacs
           nil
           `(let ((vopa-video-mpv-build-directory ,build)
                  (asked nil) (done nil) buffer)
              (cl-letf (((symbol-function 'y-or-n-p) (lambda (prompt) (setq asked prompt) t)))
                (when (vopa-video-mpv-play) (error "Played before building")))
              (with-current-buffer "*vopa-video-mpv build*"
                (add-hook 'compilation-finish-functions (lambda (&rest _) (setq done t)) t t))
              (while (not done) (accept-process-output nil 0.1))
              (setq buffer (cl-find-if (lambda (b) (buffer-local-value 'vopa-video-mpv--current b))
                                       (buffer-list)))
              (prin1 (list asked (fboundp 'vopa-video-mpv--native-version)
                           (and buffer (buffer-name buffer))
                           (file-exists-p (expand-file-name "vopa-video-mpv.so" ,build))))))))
    (should (equal (car result) 0))
    (should (string-match-p "Build it now" (nth 0 (cdr result))))
    (should (equal (cdr (cdr result)) '(t "*video: test pattern*" t)))))

;; Each case: how the module at hand is older than the package (a module
;; of the last release, which has no version function and lacks the newest
;; functions; or one that says it is older), and whether the package or
;; the user loaded it.
(defconst package-test-old-modules
  '((unversioned package
                 (progn (fmakunbound 'vopa-video-mpv--native-module-version)
                        (fmakunbound 'vopa-video-mpv--native-render-cells)))
    (older package (defalias 'vopa-video-mpv--native-module-version (lambda () 1)))
    (unversioned user (fmakunbound 'vopa-video-mpv--native-module-version))))

(ert-deftest package-test-old-module-is-refused-with-what-to-do ()
  "A module older than the package is refused before any player starts.
The message says which module, that it is older, what to do, and
that Emacs must restart; a rebuild says the same."
  (pcase-dolist (`(,what ,loader ,aging) package-test-old-modules)
    (ert-info ((format "%s module loaded by the %s" what loader))
      (let ((result
             (package-test-package-emacs
              nil
              `(progn
                 (setq vopa-video-mpv-module-file ,vopa-test-module)
                 (advice-add 'module-load :after (lambda (&rest _) ,aging))
                 ,@(and (eq loader 'user) `((module-load ,vopa-test-module)))
                 (prin1 (list (condition-case err
                                  (progn (vopa-video-mpv-play) 'played)
                                (user-error (cadr err)))
                              (cl-count-if (lambda (b) (buffer-local-value 'vopa-video-mpv--current b))
                                           (buffer-list))
                              (let ((outcome 'none)
                                    (build (make-temp-file "old-module-build-" t)))
                                (with-temp-file (expand-file-name "vopa-video-mpv.so" build))
                                (vopa-video-mpv--build-finished "finished\n" build
                                                                (lambda (ok) (setq outcome ok)))
                                (list outcome (with-current-buffer "*Messages*" (buffer-string))))))))))
        (should (equal (car result) 0))
        (pcase-let ((`(,refusal ,buffers (,rebuilt ,rebuild-message)) (cdr result)))
          (should (stringp refusal))
          (should (string-match-p "\\`The vopa-video-mpv module.* is older than this package (version 1, needs [0-9]+): rebuild it (M-x vopa-video-mpv-build-module), then restart Emacs" refusal))
          (should (eq (eq loader (quote package)) (and (string-match-p (regexp-quote (abbreviate-file-name vopa-test-module)) refusal) t)))
          (should (eql buffers 0))
          (should (eq rebuilt nil))
          (should (string-match-p "restart Emacs to use it" rebuild-message)))))))

(ert-deftest package-test-module-is-as-new-as-the-package ()
  (vopa-test-load-module)
  (should (>= (vopa-video-mpv--native-module-version) vopa-video-mpv--module-version-needed)))

(ert-deftest package-test-failed-build-is-reported ()
  (let* ((not-a-directory (make-temp-file "not-a-dir-" nil nil "x"))
         (result
          (package-test-fresh-emacs
           nil
           `(let ((vopa-video-mpv-build-directory ,not-a-directory) (outcome 'waiting))
              (vopa-video-mpv-build-module (lambda (ok) (setq outcome ok)))
              (while (eq outcome 'waiting) (accept-process-output nil 0.1))
              (prin1 (list outcome (fboundp 'vopa-video-mpv--native-version)
                           (with-current-buffer "*Messages*" (buffer-string))))))))
    (delete-file not-a-directory)
    (should (equal (car result) 0))
    (should (equal (butlast (cdr result)) '(nil nil)))
    (should (string-match-p "Building the vopa-video-mpv module failed" (nth 2 (cdr result))))))

(ert-deftest package-test-compiles-cleanly-and-passes-checkdoc ()
  "Every file of the package compiles with no warning and passes checkdoc."
  (let* ((dir (make-temp-file (expand-file-name "compile-" package-test-scratch) t))
         (files (mapcar (lambda (source)
                          (let ((file (expand-file-name (file-name-nondirectory source) dir)))
                            (copy-file source file)
                            file))
                        (vopa-test-package-files))))
    (let ((result (package-test-fresh-emacs
                   nil
                   `(let ((byte-compile-error-on-warn t) (warnings nil))
                      (require 'checkdoc)
                      (require 'package)
                      (advice-add 'display-warning :before
                                  (lambda (&rest args) (push (format "%S" args) warnings)))
                      (prin1 (list (mapcar (lambda (file)
                                             (list (file-name-nondirectory file) (byte-compile-file file)
                                                   (progn (checkdoc-file file) warnings)))
                                           ',files)
                                   (with-temp-buffer
                                     (insert-file-contents ,(car files))
                                     (package-desc-version (package-buffer-info)))))))))
      (should (> (length files) 1))
      (should (equal result `(0 . (,(mapcar (lambda (file) (list (file-name-nondirectory file) t nil))
                                           files)
                                   (0 1 0))))))))

(provide 'package-test)
;;; package-test.el ends here
