;;; vopa-video-mpv-display.el --- How the picture reaches the screen  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; Choosing the display method of a video buffer, the picture's size in
;; its window, and drawing it: images from the background ring or
;; rendered as PPM, coloured half-block characters, or the room over
;; which the GPU overlay draws.

;;; Code:

(require 'vopa-video-mpv)

(declare-function vopa-video-mpv--native-gpu-available-p "ext:vopa-video-mpv-module" ())
(declare-function vopa-video-mpv--follow-video-rate "vopa-video-mpv-playback" (session))

;;;; Choosing how to show the picture

(defconst vopa-video-mpv--upper-half ?\u2580
  "Character whose upper half is drawn in the foreground colour.")

(defun vopa-video-mpv--check-text-display (frame)
  "Signal a `user-error' when FRAME is a terminal that cannot show video."
  (unless (or noninteractive (display-graphic-p frame))
    (when (< (display-color-cells frame) 8)
      (user-error "This terminal shows no colours: %s"
                  "use a colour terminal (TERM=xterm-256color, or COLORTERM=truecolor for 24-bit colour)"))
    (unless (char-displayable-p vopa-video-mpv--upper-half)
      (user-error "This terminal cannot show the character %c: %s" vopa-video-mpv--upper-half
                  "run Emacs in a UTF-8 locale (for example LANG=C.UTF-8)"))))

(defun vopa-video-mpv--gpu-frame-p (frame)
  "Non-nil when the module's GPU overlay can show video on FRAME.
It draws on X11 frames only (not on Wayland or other window systems)."
  (and (eq (framep frame) 'x)
       (vopa-video-mpv--native-gpu-available-p)))

(defun vopa-video-mpv--choose-method (frame)
  "How to show video on FRAME, following `vopa-video-mpv-display-method'."
  (let ((graphic (display-graphic-p frame))
        (method vopa-video-mpv-display-method)
        (gpu nil))
    (when (eq method 'auto)
      (setq method (cond ((not graphic) 'text)
                         ((setq gpu (vopa-video-mpv--gpu-frame-p frame)) 'gpu)
                         ((image-type-available-p 'tiff) 'ring)
                         (t 'ppm))))
    (pcase method
      ;; Asked once: the module asks the overlay's thread, which may be
      ;; drawing another video.
      ('gpu (unless (or gpu (vopa-video-mpv--gpu-frame-p frame))
              (user-error "The GPU overlay is not available on this frame; %s"
                          "set `vopa-video-mpv-display-method' to `auto'")))
      ('ring (unless (image-type-available-p 'tiff)
               (user-error "This Emacs cannot show TIFF images; %s"
                           "set `vopa-video-mpv-display-method' to `ppm'")))
      ('ppm (unless (image-type-available-p 'pbm)
              (user-error "This Emacs cannot show PPM images; %s"
                          "set `vopa-video-mpv-display-method' to `text'")))
      ('text (vopa-video-mpv--check-text-display frame))
      (_ (user-error "Unknown `vopa-video-mpv-display-method': %S" method)))
    method))

;;;; Picture size

(defun vopa-video-mpv--window-box (session window)
  "Room for SESSION's picture in WINDOW: (WIDTH . HEIGHT).
In pixels on a graphical frame; for half-block text, in cells
across and half-cells down, one picture pixel each."
  (if (eq (vopa-video-mpv--session-method session) 'text)
      ;; The last column is kept free: a full line would wrap in a terminal.
      (cons (max 1 (1- (window-body-width window)))
            (* 2 (max 1 (window-body-height window))))
    ;; A line that fills the text area loses its last pixel column to the
    ;; cursor's place at the line's end: a picture that wide is clipped.
    (cons (max 1 (1- (window-body-width window t)))
          (max 1 (window-body-height window t)))))

(defun vopa-video-mpv--size-limit (method)
  "Largest picture side that METHOD can render."
  (pcase method ('text 2048) ('gpu 4096) (_ 8192)))

(defun vopa-video-mpv--fit (video box limit)
  "Largest size with VIDEO's aspect ratio inside BOX, sides at most LIMIT.
VIDEO and BOX are (WIDTH . HEIGHT); so is the result."
  (let* ((scale (min (/ (float (car box)) (car video))
                     (/ (float (cdr box)) (cdr video))))
         (side (lambda (n) (max 1 (min limit (floor (* n scale)))))))
    (cons (funcall side (car video)) (funcall side (cdr video)))))

(defun vopa-video-mpv--resize (session box)
  "Fit SESSION's picture into BOX, (WIDTH . HEIGHT), and draw it again.
See `vopa-video-mpv--window-box' for the units."
  (setf (vopa-video-mpv--session-box session) box)
  (vopa-video-mpv--refit session))

(defun vopa-video-mpv--refit (session)
  "Draw SESSION's picture again if its box or video size gives a new size."
  (let ((video (vopa-video-mpv--session-video session))
        (box (vopa-video-mpv--session-box session))
        (method (vopa-video-mpv--session-method session)))
    (when (and video box)
      (let ((size (vopa-video-mpv--fit video box (vopa-video-mpv--size-limit method))))
        (when (eq method 'text)
          ;; Each line shows two picture rows.
          (setcdr size (* 2 (max 1 (/ (cdr size) 2)))))
        (unless (equal size (vopa-video-mpv--session-size session))
          (setf (vopa-video-mpv--session-size session) size)
          (vopa-video-mpv--redraw session))))))

;;;; Drawing

(defun vopa-video-mpv--redraw (session)
  "Show SESSION's current frame at its size, paused video included."
  (pcase (vopa-video-mpv--session-method session)
    ('ring (vopa-video-mpv--ring-fit session))
    ('gpu (vopa-video-mpv--show-space session)
          (vopa-video-mpv--place-overlay session))
    ;; Before the first frame has come there is nothing to draw again.
    (_ (when (vopa-video-mpv--session-shown session)
         (vopa-video-mpv--show-frame session)))))

(defun vopa-video-mpv--ring-fit (session)
  "Have SESSION's ring render at the picture's size, unless its first file is due.
Until that file is shown the ring keeps the size it started at, the
window's, whose files are shown all the same (libmpv letterboxes the
video into them): a resize forces a render, which before libmpv's
first frame makes a black file, taken and shown before the picture.
A window that shrank below that size does not wait: its files would
not be shown."
  (let ((start (vopa-video-mpv--session-ring-start session))
        (box (vopa-video-mpv--session-box session))
        (size (vopa-video-mpv--session-size session)))
    (unless (and start box (<= (car start) (car box)) (<= (cdr start) (cdr box)))
      (setf (vopa-video-mpv--session-ring-start session) nil)
      (vopa-video-mpv--ring-size session (car size) (cdr size)))))

(defun vopa-video-mpv--ring-shown (session width height)
  "Note that SESSION's ring file of WIDTH x HEIGHT is shown.
The first one lets the picture's size and the video's pace, which
waited for it, reach the ring."
  (when (vopa-video-mpv--session-ring-start session)
    (setf (vopa-video-mpv--session-ring-start session) nil)
    (let ((size (vopa-video-mpv--session-size session)))
      (if (and size (not (equal size (cons width height))))
          (vopa-video-mpv--ring-size session (car size) (cdr size))
        (vopa-video-mpv--follow-video-rate session)))))

(defun vopa-video-mpv--update-picture (session)
  "Show SESSION's newest frame if there is one.
Return non-nil when a picture was put in the buffer."
  (pcase (vopa-video-mpv--session-method session)
    ;; The ring runs before the video's size is known, at the window's.
    ('ring (let ((taken (vopa-video-mpv--ring-take session)))
             (and taken (vopa-video-mpv--show-ring-image session taken))))
    ;; The overlay, too, is placed before the video's size is known.
    ('gpu (vopa-video-mpv--place-overlay session) nil)
    ((guard (not (vopa-video-mpv--session-size session))))
    ;; A picture drawn in bands goes on whether or not a new frame came.
    (_ (when (or (vopa-video-mpv--session-band session)
                 (vopa-video-mpv--frame-ready-p session))
         (vopa-video-mpv--show-frame session)))))

(defun vopa-video-mpv--show-ring-image (session taken)
  "Show the ring file that TAKEN, (FILE SEQ WIDTH HEIGHT), names for SESSION.
Return non-nil when it was shown.
The image is made from the file itself, so no Lisp string holds its
megabytes (each would cost a garbage collection); the frame's SEQ in
its image descriptor keeps Emacs's image cache from giving back an
older picture of the same file name."
  (pcase-let ((`(,file ,seq ,width ,height) taken)
              (box (vopa-video-mpv--session-box session)))
    ;; A file of another size than the picture's is still right: libmpv
    ;; letterboxes the video into whatever size it renders.  So the first
    ;; one, made at the window's size before the video's was known, is
    ;; shown; one begun before the window shrank is not.
    (when (or (null box) (and (<= width (car box)) (<= height (cdr box))))
      (vopa-video-mpv--show-image
       session (create-image file 'tiff nil :scale 1 :vopa-video-mpv-seq seq)
       (cons width height))
      (vopa-video-mpv--ring-shown session width height)
      t)))

(defun vopa-video-mpv--draw-still (session)
  "Draw SESSION's first picture if libmpv has not called it new in time.
libmpv stops waiting for a render after a while and keeps its frame
as the current picture without announcing it again: a still image,
such as an audio file's cover, would never be shown."
  (let ((since (vopa-video-mpv--session-reconfig-time session))
        (size (vopa-video-mpv--session-size session)))
    (when (and since size)
      (if (or (vopa-video-mpv--session-image session) (vopa-video-mpv--session-shown session))
          (setf (vopa-video-mpv--session-reconfig-time session) nil)
        (when (> (- (float-time) since) 0.5)
          (setf (vopa-video-mpv--session-reconfig-time session) nil)
          (pcase (vopa-video-mpv--session-method session)
            ('ring (vopa-video-mpv--ring-size session (car size) (cdr size)))
            ((or 'ppm 'text) (vopa-video-mpv--show-frame session))))))))

(defun vopa-video-mpv--show-frame (session)
  "Render SESSION's current frame on Emacs's thread and show it.
Return t when the picture was put in the buffer, `band' when only a
band of its half-block lines was (see `vopa-video-mpv--cell-band'),
nil when nothing was."
  (pcase-let ((`(,width . ,height) (vopa-video-mpv--session-size session)))
    (if (eq (vopa-video-mpv--session-method session) 'text)
        (let* ((before (vopa-video-mpv--session-band session))
               (band nil)
               (drawn (vopa-video-mpv--show-cells
                       session width height
                       (lambda (map full strings paint face)
                         ;; Lines laid out anew are drawn whole.
                         (setq band (if full
                                        (setf (vopa-video-mpv--session-band session) nil)
                                      (vopa-video-mpv--cell-band session (/ height 2))))
                         (vopa-video-mpv--render-cells session width height map full
                                                       (vopa-video-mpv--cell-across session width)
                                                       strings paint face band)))))
          (cond (drawn
                 (setf (vopa-video-mpv--session-shown session) t)
                 (if (vopa-video-mpv--session-band session) 'band t))
                ;; A band that could not go on: a new picture at the next
                ;; refresh, rather than one left half drawn.
                (t (setf (vopa-video-mpv--session-band session)
                         (and band (> (car band) 0) (cons 0 (cdr before))))
                   nil)))
      (let ((data (vopa-video-mpv--render-ppm session width height)))
        (when data
          (setf (vopa-video-mpv--session-shown session) t)
          (vopa-video-mpv--show-image session (create-image data 'pbm t :scale 1))
          t)))))

(defun vopa-video-mpv--forget-image (session)
  "Drop SESSION's last image from Emacs's image cache."
  (let ((image (vopa-video-mpv--session-image session)))
    (when image
      (setf (vopa-video-mpv--session-image session) nil)
      (image-flush image t))))

(defun vopa-video-mpv--drop-picture (session)
  "Take SESSION's picture off its buffer and the screen, as before any file.
Until the next video's size is known nothing is drawn again."
  (vopa-video-mpv--forget-image session)
  (vopa-video-mpv--hide-overlay session)
  (setf (vopa-video-mpv--session-video session) nil
        (vopa-video-mpv--session-size session) nil
        (vopa-video-mpv--session-shown session) nil))

(defun vopa-video-mpv--padding (session)
  "Room around SESSION's picture in its box: (LEFT . TOP)."
  (let ((box (vopa-video-mpv--session-box session))
        (size (vopa-video-mpv--session-size session)))
    (cons (max 0 (/ (- (car box) (car size)) 2))
          (max 0 (/ (- (cdr box) (cdr size)) 2)))))

(defun vopa-video-mpv--show-image (session image &optional size)
  "Show IMAGE as SESSION's picture, dropping the last one from the image cache.
SIZE is the image's (WIDTH . HEIGHT) when it is not the picture's.
The picture is centred in every window that shows it: across by
a space that reaches to the middle less half the image, down by
the height that each window gives the line above it."
  (vopa-video-mpv--forget-image session)
  (setf (vopa-video-mpv--session-image session) image
        (vopa-video-mpv--session-image-size session) size)
  (vopa-video-mpv--show-picture session image `(0.5 . ,image)))

(defun vopa-video-mpv--show-space (session)
  "Hold room of SESSION's picture size, over which the GPU overlay draws."
  (pcase-let ((`(,width . ,height) (vopa-video-mpv--session-size session)))
    (vopa-video-mpv--show-picture
     session `(space :width (,width) :height (,height)) (list (/ width 2.0)))))

(defun vopa-video-mpv--show-picture (session display half-width)
  "Show DISPLAY, an image or a space, centred as SESSION's picture.
HALF-WIDTH is half its width, as an `:align-to' expression."
  (with-current-buffer (vopa-video-mpv--session-buffer session)
    ;; Pictures are no edits: the mode line does not say modified.
    (with-silent-modifications
      (erase-buffer)
      (kill-local-variable 'bidi-display-reordering)
      (setq truncate-lines t)
      (insert "\n")
      (insert (propertize " " 'display `(space :align-to (- center ,half-width))))
      (insert (propertize "*" 'display display))
      (vopa-video-mpv--center-down session)
      (goto-char (point-min)))))

(defconst vopa-video-mpv--elsewhere-text "The picture is in another window"
  "What a window showing a video buffer says where the GPU overlay is not.")

(defconst vopa-video-mpv--graphical-only-text "The picture shows only in a graphical frame"
  "What a window showing a video buffer says where no window has the GPU overlay.
The overlay draws on graphical frames: a terminal frame of the same
Emacs (as `emacsclient -t' makes) cannot show it.")

(defun vopa-video-mpv--center-down (session)
  "Centre SESSION's picture from top to bottom in each window showing it.
The first line of the buffer is empty; an overlay for each window
makes it as tall as the room above the picture there, or hides it
when that room is less than a line.  Before half blocks, whose lines
are all one high, it shows as that many empty lines.  The GPU overlay
draws in one window only, of a graphical frame: the others say where
the picture is, or can be, rather than show the black room held for
it."
  (let* ((buffer (vopa-video-mpv--session-buffer session))
         (text (eq (vopa-video-mpv--session-method session) 'text))
         (height (if text
                     (and (vopa-video-mpv--cells-shown-p session)
                          (/ (cdr (vopa-video-mpv--session-size session)) 2))
                   (cdr (or (and (vopa-video-mpv--session-image session)
                                 (vopa-video-mpv--session-image-size session))
                            (vopa-video-mpv--session-size session)))))
         (gpu (eq (vopa-video-mpv--session-method session) 'gpu))
         (shown-in (and gpu (vopa-video-mpv--display-window buffer))))
    (mapc #'delete-overlay (vopa-video-mpv--session-overlays session))
    (setf (vopa-video-mpv--session-overlays session) nil)
    (when (and height (or text (vopa-video-mpv--session-image session) gpu))
      (with-current-buffer buffer
        (dolist (window (get-buffer-window-list buffer nil t))
          (let ((room (/ (- (window-body-height window (not text)) height) 2))
                (overlay (make-overlay (point-min) (1+ (point-min)))))
            (overlay-put overlay 'window window)
            (cond ((and text (> room 0))
                   (overlay-put overlay 'display (make-string room ?\n)))
                  ((and (not text) (>= room (with-selected-window window (default-line-height))))
                   (overlay-put overlay 'line-height room))
                  (t (overlay-put overlay 'invisible t)))
            (push overlay (vopa-video-mpv--session-overlays session))
            (when (and gpu (not (eq window shown-in)) (> (point-max) (+ (point-min) 2)))
              ;; In place of the room and the space before it, from the
              ;; left, in lines as wide as the window: the line's end
              ;; would be cut.
              (let ((note (make-overlay (1+ (point-min)) (+ (point-min) 3))))
                (overlay-put note 'window window)
                (overlay-put note 'display (vopa-video-mpv--fill (if shown-in
                                                                     vopa-video-mpv--elsewhere-text
                                                                   vopa-video-mpv--graphical-only-text)
                                                                 (1- (window-body-width window))))
                (push note (vopa-video-mpv--session-overlays session))))))))))

(defun vopa-video-mpv--fill (text width)
  "TEXT in lines of at most WIDTH columns, broken at its spaces."
  (with-temp-buffer
    (insert text)
    (let ((fill-column (max 1 width)))
      (fill-region (point-min) (point-max)))
    (buffer-string)))

(defun vopa-video-mpv--show-message (session text)
  "Show TEXT in SESSION's buffer in place of a picture.
Its lines wrap at the window's edge, where a picture's would be cut."
  (with-current-buffer (vopa-video-mpv--session-buffer session)
    (with-silent-modifications
      (erase-buffer)
      (kill-local-variable 'bidi-display-reordering)
      (kill-local-variable 'buffer-display-table)
      (setq truncate-lines nil
            word-wrap t)
      (insert text)
      (goto-char (point-min)))))

;;;; Half-block characters

;; Each cell shows two pixels, one above the other: as ▀ in the upper
;; one's colour over the lower one's, as ▄ the other way round, and as a
;; space or █ when both are alike.  The module lays each line out in as few
;; runs of one face as it can: what a terminal's redisplay costs is the
;; number of face changes along its lines, and the colours it is sent.
;; The module writes each cell as one byte: a space, or ^A, ^B or ^C,
;; which the buffer's display table shows as ▀, ▄ and █.  The terminal is
;; sent the same characters; a line's string is a fifth of the size, and
;; less to collect.

(defun vopa-video-mpv--cell-display-table ()
  "Display table for half-block text: the user's standard one, with the cells'."
  (let ((table (if (char-table-p standard-display-table)
                   (copy-sequence standard-display-table)
                 (make-display-table))))
    (aset table ?\^A (vector vopa-video-mpv--upper-half))
    (aset table ?\^B (vector ?\u2584))
    (aset table ?\^C (vector ?\u2588))
    table))

(defvar vopa-video-mpv--cell-faces (make-hash-table :test 'eql)
  "Face property lists by the module's face key (see `vopa-video-mpv--cell-face').")

(defconst vopa-video-mpv--cube-levels [0 95 135 175 215 255]
  "Channel levels of the 256-colour terminals' colour cube.")

(defun vopa-video-mpv--channel-map (levels)
  "String of 256 bytes mapping each 8-bit channel value to the nearest of LEVELS."
  (apply #'unibyte-string
         (mapcar (lambda (v)
                   (cl-reduce (lambda (a b) (if (<= (abs (- a v)) (abs (- b v))) a b)) levels))
                 (number-sequence 0 255))))

(defvar vopa-video-mpv--level-map nil
  "The last map made for `vopa-video-mpv-terminal-color-levels': (LEVELS . MAP).")

(defun vopa-video-mpv--level-map (levels)
  "Channel map to LEVELS evenly spaced levels, or nil for all 256."
  (when (< levels 256)
    (unless (eql levels (car vopa-video-mpv--level-map))
      (setq vopa-video-mpv--level-map
            (let ((steps (1- (max 2 levels))))
              (cons levels (vopa-video-mpv--channel-map
                            (vconcat (mapcar (lambda (i) (/ (+ (* i 255) (/ steps 2)) steps))
                                             (number-sequence 0 steps))))))))
    (cdr vopa-video-mpv--level-map)))

(defconst vopa-video-mpv--channel-maps
  (list (cons 256 (vopa-video-mpv--channel-map vopa-video-mpv--cube-levels))
        (cons 0 (vopa-video-mpv--channel-map [0 128 255])))
  "Channel maps for terminals of fewer colours, by the number they have.")

(defun vopa-video-mpv--channel-map-for (frame)
  "Channel map for FRAME's colours, or nil to keep every colour as it is."
  (unless (or noninteractive (display-graphic-p frame))
    ;; Fewer levels, fewer faces for redisplay to make and to go through
    ;; (see `vopa-video-mpv-terminal-color-levels').  With fewer colours
    ;; than 24 bits, round to levels the terminal is likely to have;
    ;; Emacs then picks the nearest colour it has.
    (let ((cells (display-color-cells frame)))
      (if (>= cells 16777216)
          (vopa-video-mpv--level-map vopa-video-mpv-terminal-color-levels)
        (cdr (cl-find-if (lambda (entry) (>= cells (car entry))) vopa-video-mpv--channel-maps))))))

(defun vopa-video-mpv--cell-color (color unset)
  "Name of the 24-bit COLOR of a cell face, or UNSET for the module's unset one."
  (if (= color #x1000000) unset (format "#%06x" color)))

;; Emacs finds a realized face by a hash of its attributes, in which the
;; colour names count as the XOR of a hash that shifts each character by
;; one bit: "#rrggbb" names spread over a few thousand values only (843
;; for the 47089 pairs of six levels), so each lookup compares its face
;; with a hundred others of the same hash, string by string.  A 24-bit
;; terminal takes the high byte of each 16-bit channel, so the low byte
;; of "#rrrrggggbbbb" is free: filled with a mix of the channel, and the
;; background in the "rgb:" form so that a pair and its swap differ, the
;; six levels' pairs get 39383 hashes.
(defun vopa-video-mpv--cell-color-spread (color unset background)
  "Name of the 24-bit COLOR of a cell face for a 24-bit terminal, or UNSET.
BACKGROUND non-nil spells it as a background colour.  The name
gives the terminal COLOR exactly; see the note above."
  (if (= color #x1000000)
      unset
    (let ((r (ash color -16))
          (g (logand (ash color -8) #xff))
          (b (logand color #xff)))
      (if background
          (format "rgb:%02x%02x/%02x%02x/%02x%02x"
                  r (logand (+ (* r 53) #x17) #xff) g (logand (+ (* g 211) #x99) #xff)
                  b (logand (+ (* b 131) #x42) #xff))
        (format "#%02x%02x%02x%02x%02x%02x"
                r (logand (+ (* r 167) #x5a) #xff) g (logand (+ (* g 97) #x3c) #xff)
                b (logand (+ (* b 29) #xa5) #xff))))))

(defconst vopa-video-mpv--cell-plain-key (ash 1 50)
  "Bit of a cell face key for a face whose colours are named plainly.
Only a 24-bit terminal ignores the low byte of a 16-bit channel;
another rounds it to its own colours.")

(defun vopa-video-mpv--cell-face (key)
  "Face of the module's face KEY, its foreground and background colours.
KEY is the foreground colour shifted left by 25, or'd with the
background one, each 24 bits or #x1000000 for unset, and with
`vopa-video-mpv--cell-plain-key' for a terminal of fewer colours
than 24 bits.  The same key always gives the same (`eq') list, so
equal neighbours share one text property interval.  An unset colour
is the terminal's own: it costs no colour sequence, where the video
buffer's remapped default face would."
  (or (gethash key vopa-video-mpv--cell-faces)
      (progn
        ;; Emacs keeps every face it has drawn, in a table whose
        ;; lookups grow slower the more it holds: drop them now and then.
        (when (> (hash-table-count vopa-video-mpv--cell-faces) 10000)
          (clrhash vopa-video-mpv--cell-faces)
          (clear-face-cache t))
        (let ((fg (logand (ash key -25) #x1ffffff))
              (bg (logand key #x1ffffff)))
          (puthash key
                   (if (zerop (logand key vopa-video-mpv--cell-plain-key))
                       (list :foreground (vopa-video-mpv--cell-color-spread fg "unspecified-fg" nil)
                             :background (vopa-video-mpv--cell-color-spread bg "unspecified-bg" t))
                     (list :foreground (vopa-video-mpv--cell-color fg "unspecified-fg")
                           :background (vopa-video-mpv--cell-color bg "unspecified-bg")))
                   vopa-video-mpv--cell-faces)))))

(cl-defstruct (vopa-video-mpv--cells
               (:constructor vopa-video-mpv--cells-make)
               (:copier nil))
  "The half-block text drawn in a buffer, kept to redraw only what changes.
LAYOUT is what the text was laid out for, START the position of the
first line's cell string, LINE the length of a line, and TICK the
buffer's `buffer-chars-modified-tick' after drawing, or nil while a
drawing is not done.  KEY-BITS are or'd into the module's face keys:
`vopa-video-mpv--cell-plain-key' where the terminal has fewer colours
than 24 bits, else 0.  STRINGS holds each line's display string once
drawn, PAINT the module's record of the runs they show, for it to
paint them, and SERIAL counts the pictures painted (see
`vopa-video-mpv--paint-cells')."
  layout start line tick (key-bits 0) strings paint (serial 0))

(defun vopa-video-mpv--lay-out-cells (session rows layout paint)
  "Fill SESSION's buffer with ROWS lines, one cell string each.
Each line holds one character whose `display' property will be the
line's cells, after a space that reaches to where they centre in
each window showing them, their width being the first of LAYOUT.
An empty line before them is made as high as the room above them in
each window (see `vopa-video-mpv--center-down').  Return the new
`vopa-video-mpv--cells', recorded for LAYOUT, with the module's
record PAINT (see `vopa-video-mpv--cells')."
  (let ((line (concat (propertize " " 'display
                                  ;; The last column stays free, as in the box.  A
                                  ;; terminal's centre counts the column of the
                                  ;; divider to a window's right: a window as wide
                                  ;; as its box allows would lose a column at the end.
                                  `(space :align-to (- center ,(/ (+ 2 (car layout)) 2.0))))
                      (string vopa-video-mpv--upper-half) "\n")))
    (vopa-video-mpv--forget-image session)
    (erase-buffer)
    (setq truncate-lines t)
    ;; Nothing here to reorder: going through the cells as bidirectional
    ;; text costs redisplay a quarter of its time.  The mode line keeps
    ;; the default, and text shown in place of the cells gets it back.
    (setq bidi-display-reordering nil
          truncate-lines t
          buffer-display-table (vopa-video-mpv--cell-display-table))
    (insert "\n")
    (let ((start (1+ (point))))
      (dotimes (_ rows)
        (insert line))
      (goto-char (point-min))
      (vopa-video-mpv--cells-make :layout layout :start start :line (length line)
                                  :strings (make-vector rows nil) :paint paint))))

(defun vopa-video-mpv--cell-string (line width &optional key-bits)
  "Display string of LINE, a line of WIDTH cells from the module.
LINE is (TEXT . RUNS): the characters, which the buffer's display
table shows as the blocks, and a vector of the first cell and the
face key of each run, with KEY-BITS or'd in (see
`vopa-video-mpv--cell-face')."
  (let* ((text (car line))
         (runs (cdr line))
         (count (length runs))
         (i 0))
    (while (< i count)
      (put-text-property (aref runs i) (if (< (+ i 2) count) (aref runs (+ i 2)) width)
                         'face (vopa-video-mpv--cell-face (logior (aref runs (1+ i)) (or key-bits 0))) text)
      (setq i (+ i 2)))
    text))

;; A line's string is drawn over from picture to picture rather than made
;; anew: a fresh string took a text property interval and its property
;; list for each run of one face, some 100 kB a picture at 200x60, most
;; of what set garbage collections off.  The module writes the characters
;; that changed into it and puts the faces of the runs that moved on it,
;; against its record of the runs the string shows (see
;; `vopa-video-mpv--cell-paint'), so that the string's intervals stay its
;; runs: redisplay pays for each.  The string staying the same, what
;; tells redisplay that its line changed is the picture's serial number in
;; a property of the character that shows it.

(defun vopa-video-mpv--paint-cells (cells lines width)
  "Draw in CELLS the lines of LINES, a vector from the module.
A line that shows what it showed is nil there and left alone, so
that redisplay can reuse it; one that the module painted is its
string.  WIDTH is the number of cells across."
  (let ((strings (vopa-video-mpv--cells-strings cells))
        (key-bits (vopa-video-mpv--cells-key-bits cells))
        (serial (setf (vopa-video-mpv--cells-serial cells) (1+ (vopa-video-mpv--cells-serial cells)))))
    (dotimes (row (length lines))
      (let ((line (aref lines row)))
        (when line
          (let* ((pos (+ (vopa-video-mpv--cells-start cells)
                         (* row (vopa-video-mpv--cells-line cells))))
                 (string (if (stringp line) line
                           (vopa-video-mpv--cell-string line width key-bits))))
            (aset strings row string)
            (put-text-property pos (1+ pos) 'display string)
            (put-text-property pos (1+ pos) 'vopa-video-mpv-serial serial)))))))

(defun vopa-video-mpv--show-cells (session width height lines)
  "Draw a frame of WIDTH x HEIGHT pixels in SESSION's buffer as half blocks.
LINES is called with the channel map, whether every line is
wanted (else only those that changed since its last call), the
vector of the lines' strings to write changed text into, or nil,
the module's record of the runs they show and the function of a
face key that gives its face, for the module to paint them; it
returns the module's vector of lines, or nil when there is no frame.
Return non-nil when one was drawn.  Each line of cells is a string
shown by a `display' property: a terminal's redisplay goes through
the faces of a display string two to three times faster than
through those of buffer text.  The text stays from frame to frame
while its layout holds; only lines that change get a new string,
which also spares redisplay the lines above them."
  (with-current-buffer (vopa-video-mpv--session-buffer session)
    (let* ((shown-on (window-frame (or (get-buffer-window nil t) (selected-window))))
           (map (vopa-video-mpv--channel-map-for shown-on))
           (padding (vopa-video-mpv--padding session))
           (rows (/ height 2))
           (layout (list width rows padding map))
           (cells (vopa-video-mpv--session-cells session))
           (full (not (and cells
                           (equal layout (vopa-video-mpv--cells-layout cells))
                           (eql (buffer-chars-modified-tick) (vopa-video-mpv--cells-tick cells)))))
           (strings (and (not full) (vopa-video-mpv--cells-strings cells)))
           (paint (if full
                      (vopa-video-mpv--cell-paint width rows)
                    (vopa-video-mpv--cells-paint cells)))
           (key-bits (if (>= (display-color-cells shown-on) 16777216) 0 vopa-video-mpv--cell-plain-key))
           (frame (funcall lines map full strings paint
                           ;; One Lisp call a face fewer where no bits are added.
                           (if (eql key-bits 0) #'vopa-video-mpv--cell-face
                             (lambda (key) (vopa-video-mpv--cell-face (logior key key-bits)))))))
      ;; Text written into the strings without its faces is not drawn.
      (when (and strings (not frame))
        (setf (vopa-video-mpv--cells-tick cells) nil))
      ;; Lisp run from the module may have killed the buffer.
      (when (and frame (buffer-live-p (current-buffer)))
        (with-silent-modifications
          (when full
            (setq cells (vopa-video-mpv--lay-out-cells session rows layout paint))
            (setf (vopa-video-mpv--session-cells session) cells))
          ;; Until it is done, the next frame draws every line again.
          (setf (vopa-video-mpv--cells-tick cells) nil
                (vopa-video-mpv--cells-key-bits cells) key-bits)
          (vopa-video-mpv--paint-cells cells frame width)
          (setf (vopa-video-mpv--cells-tick cells) (buffer-chars-modified-tick))
          (when full
            (vopa-video-mpv--center-down session)))
        t))))

(defun vopa-video-mpv--cells-shown-p (session)
  "Non-nil when the half blocks last drawn are in SESSION's buffer, as drawn."
  (let ((cells (vopa-video-mpv--session-cells session)))
    (and cells
         (eql (vopa-video-mpv--cells-tick cells)
              (with-current-buffer (vopa-video-mpv--session-buffer session)
                (buffer-chars-modified-tick))))))

;;;; Detail of half blocks against their cost

;; A terminal's redisplay pays for each change of face along a line, so a
;; picture of a large pane can cost a refresh more than Emacs may be kept
;; from process output.  Spreading each colour over more than one cell
;; across cuts the changes in proportion; the picture keeps its size.

(defconst vopa-video-mpv--cell-spans [1 1.5 2 3 4]
  "Cells across that each colour of a half-block line spans, finest first.")

(defconst vopa-video-mpv--detail-settle 4
  "Pictures drawn at a level of detail before their cost decides anything.
The first after a change redraws every line, and one cost alone is noise.")

(defun vopa-video-mpv--cell-across (session width)
  "Colours across a half-block line of WIDTH cells at SESSION's detail."
  (max 1 (min width (round (/ width (aref vopa-video-mpv--cell-spans
                                          (vopa-video-mpv--session-detail session)))))))

(defun vopa-video-mpv--weigh-cells (session cost)
  "Take COST, the seconds SESSION's last half-block refresh took, into account.
COST leaves out garbage collections, which come at their own pace.
Over `vopa-video-mpv-terminal-frame-budget' on average, the next
pictures are coarser; finer again only when the finer level would
fit the budget with a fifth to spare even if its cost grew with its
colours across (it grows less: every cell is drawn either way), so
that the detail never swings between two levels.  The level stays
through a resize and a new file."
  (let* ((budget vopa-video-mpv-terminal-frame-budget)
         (spans vopa-video-mpv--cell-spans)
         (level (vopa-video-mpv--session-detail session))
         ;; (AVERAGE . PICTURES) at this level; the first picture is left out.
         (seen (or (vopa-video-mpv--session-detail-cost session) '(nil . 0)))
         (average (if (car seen) (+ (* 0.75 (car seen)) (* 0.25 cost)) cost))
         (count (1+ (cdr seen)))
         (step (lambda (to)
                 (setf (vopa-video-mpv--session-detail session) to
                       (vopa-video-mpv--session-detail-cost session) nil))))
    (cond ((not budget) (unless (zerop level) (funcall step 0)))
          ((= count 1) (setf (vopa-video-mpv--session-detail-cost session) (cons nil 1)))
          (t (setf (vopa-video-mpv--session-detail-cost session) (cons average count))
             (when (> count vopa-video-mpv--detail-settle)
               (cond ((and (> average budget) (< (1+ level) (length spans)))
                      (funcall step (1+ level)))
                     ((and (> level 0)
                           (< (* average (/ (aref spans level) (aref spans (1- level))))
                              (* 0.8 budget)))
                      (funcall step (1- level)))))))))

;;;; Half blocks in bands

;; A refresh holds Emacs's thread from process output and `emacsclient'
;; for as long as its picture costs, most of it redisplay of the lines
;; that changed; in a large pane that is more than the 100 ms in which
;; they should be answered.  Drawn in bands of its lines, one band a
;; refresh, a picture costs each refresh a part, and Emacs reads between
;; them.  The bands are of one frame (the module renders it for the
;; first), so the picture is whole, and current, once the last is drawn.

(defconst vopa-video-mpv--most-bands 2
  "Most bands a half-block picture is drawn in.
Each band's redisplay costs about as much as laying out every line of
the window again, whichever lines changed: a third band would hold
each refresh little less, and cost the picture as much again.")

(defun vopa-video-mpv--cell-bands (session rows)
  "Bands that SESSION's next half-block picture of ROWS lines is drawn in."
  (let ((budget vopa-video-mpv-terminal-refresh-budget)
        (average (cdr (vopa-video-mpv--session-picture-cost session))))
    (if (and budget average (> average budget))
        (min vopa-video-mpv--most-bands rows (ceiling average budget))
      1)))

(defun vopa-video-mpv--cell-band (session rows)
  "Lines (FROM . TO) of ROWS that SESSION's refresh draws now, or nil for all.
The band after it, (NEXT . COUNT), is noted in the session's `band',
nil after the last one."
  (pcase-let ((`(,next . ,count) (or (vopa-video-mpv--session-band session)
                                     (cons 0 (vopa-video-mpv--cell-bands session rows)))))
    (setf (vopa-video-mpv--session-band session) (and (< (1+ next) count) (cons (1+ next) count)))
    (when (> count 1)
      (cons (/ (* next rows) count) (/ (* (1+ next) rows) count)))))

(defun vopa-video-mpv--weigh-refresh (session cost whole)
  "Take COST, the seconds a half-block refresh of SESSION took, into account.
WHOLE is nil when it drew a band of a picture that is not whole yet.
What a picture cost in all its refreshes sets its detail (see
`vopa-video-mpv--weigh-cells') and the bands of the next ones."
  (pcase-let* ((`(,spent . ,average) (or (vopa-video-mpv--session-picture-cost session) '(0.0)))
               (spent (+ spent cost)))
    (setf (vopa-video-mpv--session-picture-cost session)
          (cond ((not whole) (cons spent average))
                (t (vopa-video-mpv--weigh-cells session spent)
                   (cons 0.0 (if average (+ (* 0.75 average) (* 0.25 spent)) spent)))))))

;;;; GPU overlay

(defun vopa-video-mpv--overlay-early-p (session)
  "Non-nil when SESSION's overlay may cover its window before the video's size.
Not once the file has turned out to give no picture, or to fail, or
its buffer shows what the player waits for, or that its playlist was
emptied: the overlay would hide that text under an empty picture."
  (not (or (vopa-video-mpv--session-audio-only session)
           (vopa-video-mpv--session-error session)
           (vopa-video-mpv--session-placeholder session)
           (vopa-video-mpv--stopped-p session))))

(defun vopa-video-mpv--place-overlay (session)
  "Lay SESSION's GPU overlay over the picture's place in its window.
Until the video's size is known, that is the whole box of the window:
libmpv letterboxes the video into whatever size it draws, so its first
frame is shown the moment it is decoded, with no refresh in between;
meanwhile the overlay is as black as the bars.
The module places it only when the window, the rectangle, the
frame's place, size or title, or whether the picture is scrolled
out of view changed since the last call; otherwise it is only asked
whether that placement found the frame's window."
  (let* ((buffer (vopa-video-mpv--session-buffer session))
         (window (vopa-video-mpv--display-window buffer))
         (known (vopa-video-mpv--session-size session))
         (size (or known
                   (and (vopa-video-mpv--overlay-early-p session)
                        (vopa-video-mpv--session-box session)))))
    (cond
     ((and window size)
      (let* ((frame (window-frame window))
             (edges (window-inside-pixel-edges window))
             (padding (if known (vopa-video-mpv--padding session) '(0 . 0)))
             ;; As `vopa-video-mpv--center-down' lays the space out.
             (top (if (>= (cdr padding) (with-selected-window window (default-line-height)))
                      (cdr padding)
                    0))
             (show (= (window-start window) (with-current-buffer buffer (point-min))))
             ;; `frame-position' is cached; `frame-edges' asks the X server,
             ;; so the module call (which needs it) comes only on a change.
             (place (list window (+ (nth 0 edges) (car padding)) (+ (nth 1 edges) top)
                          (car size) (cdr size) show
                          (frame-position frame)
                          (let ((parent (frame-parent frame))) (and parent (frame-position parent)))
                          (frame-pixel-width frame) (frame-pixel-height frame)
                          (frame-parameter frame 'name))))
        (let ((same (equal place (vopa-video-mpv--session-gpu-place session))))
          (unless same
            (setf (vopa-video-mpv--session-gpu-place session) place))
          (cond ((if same
                     ;; The overlay's thread places it after the call
                     ;; returned: whether it found the frame's window
                     ;; shows at a later refresh.
                     (vopa-video-mpv--gpu-place-failed-p session)
                   (not (apply #'vopa-video-mpv--gpu-place session (cl-subseq place 0 6))))
                 (vopa-video-mpv--gpu-fall-back
                  session "The GPU overlay found no X window for this frame"))
                (same nil)
                (known (setf (vopa-video-mpv--session-shown session) t)
                       ;; Paused, no frame comes after the draw that goes
                       ;; with the move, which Mesa's X11 drivers make at
                       ;; the window's old size: all of it for a window
                       ;; made anew, its frame gone with the last one.
                       (when (vopa-video-mpv--value session "pause")
                         (vopa-video-mpv--gpu-redraw session)))
                ;; The picture may still be to come.  The first draw after
                ;; a resize still has the window's old size on Mesa's X11
                ;; drivers, and with no frame to come after it, the rest
                ;; would keep what was on the screen before: a second one
                ;; makes it all black.
                (t (vopa-video-mpv--gpu-redraw session))))))
     ((not size) (vopa-video-mpv--hide-overlay session)))))

(defun vopa-video-mpv--hide-overlay (session)
  "Hide SESSION's GPU overlay if it is placed."
  (when (and (eq (vopa-video-mpv--session-method session) 'gpu)
             (vopa-video-mpv--session-gpu-place session))
    (setf (vopa-video-mpv--session-gpu-place session) nil)
    (vopa-video-mpv--gpu-place session (selected-window) 0 0 0 0 nil)))

(defun vopa-video-mpv--gpu-fall-back (session reason)
  "Show SESSION from the background ring from now on, saying REASON why.
The GPU player goes; a new player goes on from the same place."
  (let ((path (or (vopa-video-mpv--session-path session)
                  (vopa-video-mpv--session-source session)))
        (time (vopa-video-mpv--value session "time-pos"))
        (paused (vopa-video-mpv--value session "pause"))
        (method (vopa-video-mpv--fallback-method)))
    (message "vopa-video-mpv: %s; showing frames from the background ring instead" reason)
    (vopa-video-mpv--destroy session)
    (setf (vopa-video-mpv--session-player session) (vopa-video-mpv--make-player method)
          (vopa-video-mpv--session-method session) method
          (vopa-video-mpv--session-gpu-place session) nil
          (vopa-video-mpv--session-size session) nil
          (vopa-video-mpv--session-shown session) nil
          ;; The start given below is this load's, and no resume.
          (vopa-video-mpv--session-reload-start session) t)
    (vopa-video-mpv--observe session)
    (when (eq method 'ring)
      (setf (vopa-video-mpv--session-directory session) (vopa-video-mpv--make-ring-directory)))
    ;; The new player is set up as the first was: where it keeps the
    ;; positions it resumes from, among others.
    (with-demoted-errors "vopa-video-mpv: %S"
      (run-hook-with-args 'vopa-video-mpv--start-functions session))
    (vopa-video-mpv--command session "loadfile" path "replace"
                             (format "start=%s,pause=%s" (or time 0) (if paused "yes" "no")))
    (vopa-video-mpv--refit session)))

(provide 'vopa-video-mpv-display)
;;; vopa-video-mpv-display.el ends here
