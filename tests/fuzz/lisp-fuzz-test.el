;;; lisp-fuzz-test.el --- Random calls of every module function  -*- lexical-binding: t; -*-

;;; Commentary:
;; Calls the module's functions at every arity they accept, with
;; arguments drawn from a pool of awkward values or made well typed,
;; interleaved with real playback, renders at random sizes, background
;; rendering, destroys and garbage collections.  Run by tests/fuzz/lisp-fuzz,
;; which sets
;;   VOPA_FUZZ_SEED   the seed: the same seed makes the same calls;
;;   VOPA_FUZZ_CALLS  how many module calls to make;
;; and runs Emacs in a scratch directory, where relative ring prefixes and
;; file names land.  Findings: a crash or sanitizer report (the driver sees
;; those), any Lisp error but the argument errors that Emacs signals
;; itself (and none at all for a call whose arguments are all well typed),
;; a result of the wrong shape, a call over 5 s, a call that never
;; returns (the watchdog interrupts it), and, once every player is gone,
;; a leak or threads, descriptors or ring files left behind.

;;; Code:

(require 'vopa-test-helpers)
(require 'control-helpers)
(require 'subr-x)
(require 'seq)

(defconst lisp-fuzz-dir (file-name-directory (or load-file-name buffer-file-name))
  "Where the fuzzer and its watchdog live.")

(defconst lisp-fuzz-slowness
  (max 1 (string-to-number (or (getenv "VOPA_FUZZ_SLOWNESS") "1")))
  "How many times slower than natively Emacs runs (under valgrind, say).")

(defconst lisp-fuzz-slow-seconds (* 5.0 lisp-fuzz-slowness)
  "A call that takes longer than this is a finding.")

(defconst lisp-fuzz-stall-seconds (* 30 lisp-fuzz-slowness)
  "The watchdog interrupts a call that has not returned after this long.")

(defconst lisp-fuzz-argument-errors
  '(wrong-type-argument args-out-of-range overflow-error circular-list
    invalid-function void-function wrong-number-of-arguments)
  "Errors that Emacs itself signals for a wrongly typed argument.
The last three come from calling a function argument that is none, or
takes other arguments (the face function of render-cells and cell-lines).")

(defconst lisp-fuzz-slots 4
  "Players kept at once.")

(defconst lisp-fuzz-player-options '(("ao" . "null") ("vd-lavc-threads" . "1"))
  "Options of the fuzzer's own players: no sound, one decoder thread.")

;;; State of one run.

(defvar lisp-fuzz--players nil "Vector of the players in use (live or destroyed).")
(defvar lisp-fuzz--dead nil "Some destroyed players.")
(defvar lisp-fuzz--foreign nil "A user pointer of another module.")
(defvar lisp-fuzz--pool nil "Vector of awkward values.")
(defvar lisp-fuzz--wild nil "Non-nil when the current call has a pool value.")
(defvar lisp-fuzz--calls 0 "Module calls made.")
(defvar lisp-fuzz--findings nil "Findings, newest first.")
(defvar lisp-fuzz--errors nil "Alist of (ERROR-SYMBOL . COUNT).")
(defvar lisp-fuzz--counts nil "Hash table: function -> calls.")
(defvar lisp-fuzz--hits nil "Hash table: function -> calls that gave more than nil.")
(defvar lisp-fuzz--seconds nil "Hash table: function -> seconds spent in its calls.")
(defvar lisp-fuzz--slowest nil "(SECONDS FUNCTION) of the slowest call.")
(defvar lisp-fuzz--current nil "(FUNCTION . ARGS) of the call in progress.")
(defvar lisp-fuzz--interrupted nil "Non-nil once the watchdog interrupted a call.")
(defvar lisp-fuzz--prefix-count 0 "Ring prefixes handed out.")
(defvar lisp-fuzz--heartbeat nil "File the watchdog watches.")
(defvar lisp-fuzz--beat-time 0 "When the heartbeat was last touched.")
(defvar lisp-fuzz--trace-from nil "First call that the heartbeat names, or nil.")
(defvar lisp-fuzz--inside nil "Non-nil while a module call made by the fuzzer runs.")
(defvar lisp-fuzz--face-trap nil "What `lisp-fuzz--trap-face' does when next called, or nil.")
(defvar lisp-fuzz--face-traps 0 "Traps that face functions ran.")

;; A graphical Emacs adds its own (tests/fuzz/lisp-fuzz-gui.el) through these.
(defvar lisp-fuzz-configure-args nil
  "Nil, or a function giving a well-typed argument list for gpu-configure.")
(defvar lisp-fuzz-step-functions nil
  "Functions called after each step, with no arguments.")
(defvar lisp-fuzz-end-checks nil
  "Functions called once every player is gone; each returns a list of problems.")

(defun lisp-fuzz--pick (sequence)
  "A random element of SEQUENCE (a list or vector)."
  (elt sequence (random (length sequence))))

(defun lisp-fuzz--chance (n)
  "Non-nil once in N draws."
  (= (random n) 0))

(defun lisp-fuzz--from-pool ()
  "An awkward value; marks the call as wild."
  (setq lisp-fuzz--wild t)
  (lisp-fuzz--pick lisp-fuzz--pool))

(defmacro lisp-fuzz--or-pool (n &rest body)
  "Once in N draws a pool value, otherwise BODY's."
  (declare (indent 1))
  `(if (lisp-fuzz--chance ,n) (lisp-fuzz--from-pool) ,@body))

;;; The pool.

(defun lisp-fuzz--circular (&rest elements)
  "A circular list of ELEMENTS."
  (let ((list (copy-sequence elements)))
    (setcdr (last list) list)
    list))

(defun lisp-fuzz--make-pool (foreign)
  "The pool of awkward values; FOREIGN is another module's user pointer.
Paths in it lead nowhere outside the scratch directory but /dev/null: the
tests may run as root, and a pool string can become a ring prefix, a file
to write or a file for libmpv to play."
  (let* ((buffer (get-buffer-create " *lisp-fuzz*"))
         (dead-buffer (generate-new-buffer " *lisp-fuzz-dead*"))
         (marker (with-current-buffer buffer (insert "abc") (copy-marker 2))))
    (kill-buffer dead-buffer)
    (vconcat
     (list nil t 0 1 -1 2 17 64 120 121 255 2048 2049 8192 8193
           most-positive-fixnum most-negative-fixnum
           (1+ most-positive-fixnum) (1- most-negative-fixnum)
           (1- (expt 2 31)) (expt 2 31) (- (expt 2 31)) (expt 2 32) (+ (expt 2 32) 7)
           (1- (expt 2 63)) (expt 2 63) (- (expt 2 63)) (1- (- (expt 2 63))) (expt 2 64) (expt 10 40)
           0.0 -0.0 0.5 -1.5 1.0e+INF -1.0e+INF 0.0e+NaN -0.0e+NaN 1e308 5e-324 8192.0
           "" "x" "yes" "no" "0" "-1" "1e999" "nan" "pause" "loadfile"
           (make-string 1000000 ?x) (make-string 495 ?p) (make-string 496 ?p)
           "a\0b" "\0" "\377\376\375" (string-to-multibyte "\377\300")
           "é漢字🎞" (make-string 200 ?漢) "/dev/null" "/nonexistent/dir/x" "." "files"
           'string 'bool 'int 'float 'node 'integer 'double 'gray 'rgb 'nil-ish :keyword
           (make-symbol "uninterned")
           '(1 . 2) '("a" . "b") '("loadfile") '("ao" . "null") '(("ao" . "null"))
           '("hwdec" ("osc" . "yes")) '(("osc" "yes")) '((osc . "yes")) '(("osc" . 1))
           '("loadfile" . "x") '("a" "b" . "c") '(nil) (make-list 65 "x") (make-list 64 "x")
           (lisp-fuzz--circular "x") (lisp-fuzz--circular '("ao" . "null"))
           (lisp-fuzz--circular "stop" "x")
           [] ["loadfile" "x"] (make-bool-vector 3 t) (make-char-table 'lisp-fuzz)
           (make-hash-table) (record 'lisp-fuzz 1) #'car #'vopa-video-mpv--native-version
           (lambda () 1) buffer dead-buffer marker (make-marker)
           (selected-frame) (selected-window) foreign
           ;; A user pointer of this module's that is no player.
           (vopa-video-mpv--native-cell-paint 8 4)))))

;;; Well-typed arguments.

(defun lisp-fuzz--source ()
  "A libmpv source that needs no media file, or a missing one."
  (pcase (random 8)
    (0 "/nonexistent.mkv")
    (1 (format "av://lavfi:testsrc2=size=%dx%d:rate=%d:d=%d"
               (+ 16 (random 300)) (+ 16 (random 300)) (1+ (random 60)) (1+ (random 3))))
    (2 "av://lavfi:color=c=red:size=64x48:rate=5,format=rgb24")
    (_ (format "av://lavfi:testsrc=size=%dx%d:rate=%d"
               (+ 16 (random 400)) (+ 16 (random 300)) (1+ (random 60))))))

(defun lisp-fuzz--number-text ()
  (lisp-fuzz--pick (list "0" "1" "-5" "2.5" "100" "-1e9" "inf" (number-to-string (random 100)))))

(defconst lisp-fuzz-properties
  '("pause" "speed" "time-pos" "percent-pos" "volume" "mute" "loop-file" "vid" "aid" "sid"
    "track-list" "metadata" "video-params" "dwidth" "dheight" "duration" "playlist"
    "playlist-pos" "vf" "video-zoom" "hwdec" "hwdec-current" "idle-active" "eof-reached"
    "filename" "path" "media-title" "chapter-list" "property-list" "mpv-version"
    "ab-loop-a" "ab-loop-b" "frame-drop-count" "estimated-frame-number" "osd-dimensions"
    "vo-configured" "options/vd-lavc-threads" "demuxer-cache-state" "no-such-property" "")
  "Properties the fuzzer reads and writes; none writes a file or starts a program.")

(defun lisp-fuzz--property-value ()
  "A value for set-property: nil, t, an integer, a float or a string."
  (pcase (random 6)
    (0 nil) (1 t)
    (2 (- (random 200) 50))
    (3 (/ (- (random 4000) 1000) 100.0))
    (_ (lisp-fuzz--pick '("yes" "no" "inf" "0.5" "1" "2" "hflip" "" "auto" "lavfi=[null]")))))

(defun lisp-fuzz--command ()
  "A list of strings: a libmpv command that plays, seeks or changes a setting.
Nothing here starts a program, reads a network or writes outside the
scratch directory."
  (pcase (random 16)
    (0 (list "loadfile" (lisp-fuzz--source)
                      (lisp-fuzz--pick '("replace" "replace" "append" "append-play"))))
    ((or 1 2 3 4) (list "seek" (lisp-fuzz--number-text)
                    (lisp-fuzz--pick '("relative" "absolute" "absolute-percent" "relative+exact"))))
    (5 (list "set" (lisp-fuzz--pick lisp-fuzz-properties) (lisp-fuzz--number-text)))
    (6 (list "cycle" (lisp-fuzz--pick '("pause" "mute" "vid"))))
    (7 (list "add" (lisp-fuzz--pick '("speed" "volume" "video-zoom")) (lisp-fuzz--number-text)))
    (8 (list (lisp-fuzz--pick '("frame-step" "frame-back-step" "stop" "playlist-next"
                                "playlist-prev" "playlist-clear" "revert-seek" "ab-loop"))))
    (9 (list "script-message" "lisp-fuzz" (number-to-string (random 1000))))
    (10 (list "show-text" "é漢字" "100"))
    (11 (list "vf" (lisp-fuzz--pick '("add" "set" "clr")) (lisp-fuzz--pick '("hflip" "" "no-such-filter"))))
    ;; "fifo" has no writer: libmpv's core would wait on it for good.
    (12 (list (lisp-fuzz--pick '("sub-add" "audio-add" "loadlist"))
              (lisp-fuzz--pick '("/nonexistent.srt" "fifo" "file://fifo"))))
    (13 (if (lisp-fuzz--chance 20) (list "quit") (list "no-such-command")))
    (14 (make-list (lisp-fuzz--pick '(63 64 65)) "x"))
    (_ (list "set" "pause" (lisp-fuzz--pick '("yes" "no"))))))

(defun lisp-fuzz--command-args ()
  "ARGS for command: mostly well typed, sometimes nil or with a pool value inside."
  (cond ((lisp-fuzz--chance 30) nil)
        ((lisp-fuzz--chance 8)
         (setq lisp-fuzz--wild t)
         (let ((command (lisp-fuzz--command)))
           (setf (nth (random (length command)) command) (lisp-fuzz--from-pool))
           command))
        (t (lisp-fuzz--command))))

(defun lisp-fuzz--options ()
  "An options alist for create: the fuzzer's own, sometimes awkward."
  (cond
   ((lisp-fuzz--chance 4)
    (append lisp-fuzz-player-options (list (lisp-fuzz--from-pool))))
   ((lisp-fuzz--chance 8)
    (setq lisp-fuzz--wild t)
    (apply #'lisp-fuzz--circular lisp-fuzz-player-options))
   ((lisp-fuzz--chance 8)
    (setq lisp-fuzz--wild t)
    (append lisp-fuzz-player-options (lisp-fuzz--pick '("x" 1 ("osc" . "yes")))))
   (t
    (append lisp-fuzz-player-options
            (and (lisp-fuzz--chance 2)
                 (list (cons (lisp-fuzz--pick '("osc" "hwdec" "keep-open" "no-such-option" "loop-file"))
                             (lisp-fuzz--pick '("yes" "no" "inf" "" "auto")))))))))

(defun lisp-fuzz--side ()
  "A picture side: mostly small, sometimes at the edges of the accepted range."
  (if (lisp-fuzz--chance 6)
      (lisp-fuzz--pick (list 0 1 2 -1 2047 2048 2049 8191 8192 8193 (+ (expt 2 32) 5)
                             (- (expt 2 31))))
    (1+ (random 400))))

(defun lisp-fuzz--low32 (n)
  "N as the module narrows sizes: its low 32 bits, signed."
  (let ((low (logand n #xffffffff)))
    (if (>= low (expt 2 31)) (- low (expt 2 32)) low)))

(defun lisp-fuzz--size-args (&optional most)
  "(W H) for a render or the ring: a full 8192 x 8192 picture costs half a
gigabyte per player and seconds under the sanitizers, so the area stays
at most MOST pixels (default 4 Mpx); the edges of each side are still reached."
  (let ((w (lisp-fuzz--or-pool 10 (lisp-fuzz--side)))
        (h (lisp-fuzz--or-pool 10 (lisp-fuzz--side))))
    (let ((most (or most (* 4 1024 1024))))
      (when (and (integerp w) (integerp h)
                 (> (* (max 1 (lisp-fuzz--low32 w)) (max 1 (lisp-fuzz--low32 h))) most))
        (setq h (1+ (random (max 1 (min 64 (/ most (max 1 (lisp-fuzz--low32 w))))))))))
    (list w h)))

(defun lisp-fuzz--prefix ()
  "A fresh ring prefix under ring/ (relative: the scratch directory is
current); now and then one whose 12 slot names are FIFOs with no reader."
  (let ((prefix (format "ring/p%d" (cl-incf lisp-fuzz--prefix-count))))
    (when (lisp-fuzz--chance 40)
      (apply #'call-process "mkfifo" nil nil nil
             (mapcar (lambda (slot) (format "%s-%d.tif" prefix slot)) (number-sequence 0 11))))
    prefix))

(defun lisp-fuzz--path ()
  "A file for render-tiff-file: under files/, or a FIFO with no reader."
  (if (lisp-fuzz--chance 50)
      "fifo"
    (format "files/f%d.tif" (random 8))))

;;; Players.

(defun lisp-fuzz--ring-slot-p (slot)
  "Whether SLOT holds a player for the background renderer."
  (< slot (/ lisp-fuzz-slots 2)))

(defun lisp-fuzz--start-ring (player)
  (lisp-fuzz--call #'vopa-video-mpv--native-async-start
                   (append (list player (lisp-fuzz--prefix)) (lisp-fuzz--size-args)
                           (list (random 61)))))

(defun lisp-fuzz--new-player ()
  "A player of the fuzzer's own, playing a test source; nil if creation failed."
  (let ((player (lisp-fuzz--call #'vopa-video-mpv--native-create (list lisp-fuzz-player-options))))
    (when player
      (lisp-fuzz--call #'vopa-video-mpv--native-command
                       (list player (list "loadfile" (lisp-fuzz--source)))))
    player))

(defun lisp-fuzz--put-player (player)
  "Put PLAYER in a random slot, starting its ring in a ring slot half the
time; the player there before is destroyed or left to the collector."
  (let* ((slot (random lisp-fuzz-slots))
         (old (aref lisp-fuzz--players slot)))
    (when (and old (lisp-fuzz--chance 2))
      (lisp-fuzz--call #'vopa-video-mpv--native-destroy (list old)))
    (when (and player (lisp-fuzz--ring-slot-p slot) (lisp-fuzz--chance 2))
      (lisp-fuzz--start-ring player))
    (aset lisp-fuzz--players slot player)))

(defun lisp-fuzz--note-dead (player)
  "Remember PLAYER as destroyed; keep a few of those."
  (push player lisp-fuzz--dead)
  (when (> (length lisp-fuzz--dead) 4)
    (setcdr (nthcdr 3 lisp-fuzz--dead) nil)))

(defun lisp-fuzz--player (&optional ring)
  "A first argument for a player function: mostly one of ours.
The first half of the slots hold the players that RING calls (starting
the background renderer) go to; the others stay on the synchronous path."
  (let ((half (/ lisp-fuzz-slots 2)))
    (pcase (random 20)
      (0 (lisp-fuzz--from-pool))
      (1 (or (car lisp-fuzz--dead) (lisp-fuzz--from-pool)))
      (2 lisp-fuzz--foreign)
      (3 (or (aref lisp-fuzz--players (random lisp-fuzz-slots)) (lisp-fuzz--from-pool)))
      (_ (or (aref lisp-fuzz--players (if ring (random half) (+ half (random half))))
             (lisp-fuzz--from-pool))))))

;;; Result shapes.

(defun lisp-fuzz--error-pair-p (value)
  (and (consp value) (integerp (car value)) (< (car value) 0)
       (or (null (cdr value)) (stringp (cdr value)))))

(defun lisp-fuzz--image-p (value header length)
  "Whether VALUE is a unibyte string of LENGTH bytes starting with HEADER."
  (and (stringp value) (not (multibyte-string-p value))
       (= (length value) length) (string-prefix-p header value)))

(defun lisp-fuzz--sized (args max)
  "(W H) as the module reads them when ARGS' W and H are integers in 1..MAX."
  (let ((w (nth 1 args)) (h (nth 2 args)))
    (when (and (integerp w) (integerp h))
      (let ((w (lisp-fuzz--low32 w)) (h (lisp-fuzz--low32 h)))
        (when (and (<= 1 w max) (<= 1 h max))
          (list w h))))))

(defun lisp-fuzz--picture-ok (args value max header bytes-per-pixel)
  "Whether VALUE, a render's result for ARGS, is nil or the picture asked for.
HEADER is a function of W and H giving the bytes the picture starts with."
  (or (null value)
      (pcase (lisp-fuzz--sized args max)
        (`(,w ,h) (let ((head (funcall header w h)))
                    (lisp-fuzz--image-p value head (+ (length head) (* w h bytes-per-pixel)))))
        (_ nil))))

(defun lisp-fuzz--lines-ok (value width rows most painted)
  "Whether VALUE is the vector of ROWS half-block lines WIDTH cells wide.
Each line, when there, has a cell for each column, and no more runs than
MOST; with PAINTED, a line may be the string given for it, painted."
  (and (vectorp value) (= (length value) rows)
       (cl-every (lambda (line)
                   (or (null line)
                       (and painted (stringp line) (= (length line) width))
                       (and (consp line) (stringp (car line)) (= (length (car line)) width)
                            (vectorp (cdr line)) (cl-evenp (length (cdr line)))
                            (<= 1 (/ (length (cdr line)) 2) most))))
                 value)))

(defun lisp-fuzz--cells-ok (args value)
  "Whether VALUE is nil or the lines of half blocks that render-cells' ARGS ask for.
As many runs at most as the colours across asks for."
  (or (null value)
      (pcase (lisp-fuzz--sized args 2048)
        (`(,w ,h)
         (let* ((across (and (integerp (nth 5 args)) (lisp-fuzz--low32 (nth 5 args))))
                (most (if (and across (<= 1 across w)) across w)))
           (lisp-fuzz--lines-ok value w (/ h 2) most (and (user-ptrp (nth 7 args)) (nth 8 args)))))
        (_ nil))))

(defun lisp-fuzz--cell-lines-ok (args value)
  "Whether VALUE is nil or the lines that cell-lines' ARGS ask for."
  (or (null value)
      (pcase (lisp-fuzz--sized (cdr args) 2048)
        (`(,w ,rows) (lisp-fuzz--lines-ok value w rows w (and (user-ptrp (nth 6 args)) (nth 7 args))))
        (_ nil))))

(defun lisp-fuzz--tiff-head (_w _h)
  "The first bytes of every TIFF the module makes."
  "II*\0")

(defun lisp-fuzz--tiff-file-ok (path length)
  "Whether PATH holds LENGTH bytes starting with a TIFF header."
  (let ((size (file-attribute-size (file-attributes path))))
    (and (eql size length)
         (with-temp-buffer
           (set-buffer-multibyte nil)
           (insert-file-contents-literally path nil 0 4)
           (equal (buffer-string) "II*\0")))))

(defun lisp-fuzz--event-p (form)
  (and (consp form) (eq (car form) :event) (symbolp (cadr form))))

(defun lisp-fuzz--result-ok (fn args value)
  "Whether VALUE is a result that FN may give for ARGS."
  (pcase fn
    ((or 'vopa-video-mpv--native-available-p 'vopa-video-mpv--native-gpu-available-p
         'vopa-video-mpv--native-preload 'vopa-video-mpv--native-quiet-sound-libraries
         'vopa-video-mpv--native-gpu-configure 'vopa-video-mpv--native-gpu-redraw
         'vopa-video-mpv--native-gpu-place-failed-p 'vopa-video-mpv--native-gpu-snapshot-tiff-file)
     (memq value '(t nil)))
    ((or 'vopa-video-mpv--native-version 'vopa-video-mpv--native-module-version) (integerp value))
    ((or 'vopa-video-mpv--native-create 'vopa-video-mpv--native-create-gpu)
     (or (null value) (user-ptrp value)))
    ('vopa-video-mpv--native-render-canvas (null value))
    ((or 'vopa-video-mpv--native-gpu-frame-count 'vopa-video-mpv--native-teardowns-pending)
     (and (integerp value) (>= value 0)))
    ('vopa-video-mpv--native-destroy (eq value t))
    ((or 'vopa-video-mpv--native-command 'vopa-video-mpv--native-command-async)
     (or (eql value 0) (lisp-fuzz--error-pair-p value)))
    ((or 'vopa-video-mpv--native-set-property 'vopa-video-mpv--native-observe-property)
     (or (memq value '(t nil)) (lisp-fuzz--error-pair-p value)))
    ('vopa-video-mpv--native-get-property t)
    ('vopa-video-mpv--native-poll-events
     (and (proper-list-p value) (<= (length value) 128) (cl-every #'lisp-fuzz--event-p value)))
    ((or 'vopa-video-mpv--native-frame-ready-p 'vopa-video-mpv--native-render-tiff-file
         'vopa-video-mpv--native-async-start 'vopa-video-mpv--native-async-resize
         'vopa-video-mpv--native-async-free-buffers)
     (memq value '(t nil)))
    ('vopa-video-mpv--native-render-ppm
     (lisp-fuzz--picture-ok args value 8192 (lambda (w h) (format "P6\n%d %d\n255\n" w h)) 3))
    ('vopa-video-mpv--native-render-tiff
     ;; 128 header bytes: the 4 checked and 124 more.
     (lisp-fuzz--picture-ok args (cond ((null value) nil)
                                       ((and (stringp value) (>= (length value) 128))
                                        (concat (substring value 0 4) (substring value 128)))
                                       (t 'not-a-tiff))
                            8192 #'lisp-fuzz--tiff-head 3))
    ('vopa-video-mpv--native-render-raw
     (lisp-fuzz--picture-ok args value 2048 (lambda (_w _h) "") (if (eq (nth 3 args) 'gray) 1 3)))
    ('vopa-video-mpv--native-render-cells (lisp-fuzz--cells-ok args value))
    ('vopa-video-mpv--native-cell-lines (lisp-fuzz--cell-lines-ok args value))
    ('vopa-video-mpv--native-cell-paint
     ;; A record for 1 to 2048 cells across and lines, of the low 32 bits.
     (if (cl-every (lambda (n) (and (integerp n) (<= 1 (lisp-fuzz--low32 n) 2048))) args)
         (user-ptrp value)
       (null value)))
    ('vopa-video-mpv--native-async-take
     (or (null value)
         (pcase value
           (`(,slot ,path ,seq ,w ,h)
            (and (integerp slot) (<= 0 slot 11) (stringp path) (integerp seq) (> seq 0)
                 (integerp w) (integerp h) (<= 1 w 8192) (<= 1 h 8192)
                 (string-suffix-p (format "-%d.tif" slot) path)
                 (lisp-fuzz--tiff-file-ok path (+ 128 (* w h 3))))))))
    (_ nil)))

;;; Calls.

(defun lisp-fuzz--describe (fn args)
  "A short printed form of the call of FN with ARGS."
  (let* ((print-circle t) (print-length 8) (print-level 3)
         (short (lambda (arg)
                  (if (and (stringp arg) (> (length arg) 40))
                      (format "<string of %d chars>" (length arg))
                    arg)))
         (text (prin1-to-string
                (cons fn (mapcar (lambda (arg)
                                   ;; The lines' strings of render-cells too.
                                   (if (and (vectorp arg) (> (length arg) 0) (stringp (aref arg 0)))
                                       (format "<vector of %d, first %S>" (length arg)
                                               (funcall short (aref arg 0)))
                                     (funcall short arg)))
                                 args)))))
    (if (> (length text) 400) (concat (substring text 0 400) "...") text)))

(defun lisp-fuzz--finding (fn args problem)
  (let ((finding (format "call %d: %s: %s" lisp-fuzz--calls problem (lisp-fuzz--describe fn args))))
    (message "lisp-fuzz: FINDING %s" finding)
    (push finding lisp-fuzz--findings)))

(defun lisp-fuzz--write-heartbeat (text)
  (let ((create-lockfiles nil) (file-name-handler-alist nil) (write-region-inhibit-fsync t))
    (write-region (format "call %d: %s" lisp-fuzz--calls text) nil lisp-fuzz--heartbeat nil 'silent)))

(defun lisp-fuzz--beat ()
  "Tell the watchdog that calls still return, once a second.
Writing each call costs more than most calls: only from call
`lisp-fuzz--trace-from' on does the heartbeat name the call in progress."
  (let ((now (float-time)))
    (when (> (- now lisp-fuzz--beat-time) 1)
      (setq lisp-fuzz--beat-time now)
      (lisp-fuzz--write-heartbeat "returned"))))

(defun lisp-fuzz--call (fn args)
  "Call FN with ARGS, judge how it went, and return its value (nil on error)."
  (let ((wild (prog1 lisp-fuzz--wild (setq lisp-fuzz--wild nil)))
        (start (float-time))
        (gcs gcs-done) (gc-seconds gc-elapsed)
        value returned)
    (setq lisp-fuzz--current (cons fn args))
    (cl-incf lisp-fuzz--calls)
    (cl-incf (gethash fn lisp-fuzz--counts 0))
    (when (and lisp-fuzz--trace-from (>= lisp-fuzz--calls lisp-fuzz--trace-from))
      (lisp-fuzz--write-heartbeat (lisp-fuzz--describe fn args)))
    (condition-case err
        ;; The watchdog's interruption also asks for the debugger at the
        ;; next call; unbinding this on the way out cancels that, and the
        ;; handler below reports instead.
        (let ((debug-on-next-call nil) (lisp-fuzz--inside t))
          (setq value (apply fn args) returned t))
      (quit
       (setq lisp-fuzz--interrupted t)
       (lisp-fuzz--finding fn args (format "no return within %d s (interrupted)"
                                           lisp-fuzz-stall-seconds)))
      (error
       (let ((symbol (car err)))
         (setf (alist-get symbol lisp-fuzz--errors) (1+ (alist-get symbol lisp-fuzz--errors 0)))
         (cond ((not (memq symbol lisp-fuzz-argument-errors))
                (lisp-fuzz--finding fn args (format "error %S" err)))
               ((not wild)
                (lisp-fuzz--finding fn args (format "error %S with well-typed arguments" err)))))))
    (when (and returned value (not (lisp-fuzz--error-pair-p value)))
      (cl-incf (gethash fn lisp-fuzz--hits 0)))
    (when (and returned (not (lisp-fuzz--result-ok fn args value)))
      (lisp-fuzz--finding fn args (format "unexpected result %s"
                                          (lisp-fuzz--describe 'result (list value)))))
    (let ((seconds (- (float-time) start)))
      (cl-incf (gethash fn lisp-fuzz--seconds 0.0) seconds)
      (when (> seconds (car lisp-fuzz--slowest))
        (setq lisp-fuzz--slowest (list seconds fn)))
      (when (> seconds lisp-fuzz-slow-seconds)
        (lisp-fuzz--finding fn args (format "took %.1f s (%d collections, %.1f s)" seconds
                                            (- gcs-done gcs) (- gc-elapsed gc-seconds)))))
    (setq lisp-fuzz--current nil lisp-fuzz--face-trap nil)
    (lisp-fuzz--beat)
    value))

(defun lisp-fuzz--args (fn)
  "A random argument list for FN, at a random arity it accepts."
  (let ((player (lambda () (lisp-fuzz--player)))
        (any (lambda () (lisp-fuzz--from-pool)))
        (number (lambda () (lisp-fuzz--or-pool 4 (- (random 3000) 1000))))
        (opt (lambda (arity generators)
               ;; Optional arguments: passed or not, nil or given.
               (cl-subseq generators 0 arity))))
    (pcase fn
      ('vopa-video-mpv--native-available-p
       (funcall opt (random 2) (list (lambda () (lisp-fuzz--or-pool 2 nil)))))
      ('vopa-video-mpv--native-create
       (funcall opt (random 2) (list (lambda () (lisp-fuzz--or-pool 4 (lisp-fuzz--options))))))
      ('vopa-video-mpv--native-create-gpu
       (funcall opt (random 2) (list (lambda () (lisp-fuzz--or-pool 2 lisp-fuzz-player-options)))))
      ('vopa-video-mpv--native-gpu-configure
       (if lisp-fuzz-configure-args
           (list (lambda () (funcall lisp-fuzz-configure-args)) 'spread)
         (cons player (make-list (+ 11 (random 2)) number))))
      ((or 'vopa-video-mpv--native-async-take 'vopa-video-mpv--native-async-free-buffers)
       (list (lambda () (lisp-fuzz--player t))))
      ((or 'vopa-video-mpv--native-gpu-redraw 'vopa-video-mpv--native-gpu-frame-count
           'vopa-video-mpv--native-gpu-place-failed-p 'vopa-video-mpv--native-destroy 'vopa-video-mpv--native-poll-events
           'vopa-video-mpv--native-frame-ready-p)
       (list player))
      ('vopa-video-mpv--native-gpu-snapshot-tiff-file
       (list player (lambda () (lisp-fuzz--or-pool 2 (lisp-fuzz--path))) number number))
      ('vopa-video-mpv--native-command
       (list player (lambda () (lisp-fuzz--or-pool 20 (lisp-fuzz--command-args)))))
      ('vopa-video-mpv--native-command-async
       (list player (lambda () (lisp-fuzz--or-pool 10 (random 1000)))
             (lambda () (lisp-fuzz--or-pool 20 (lisp-fuzz--command-args)))))
      ('vopa-video-mpv--native-set-property
       (list player (lambda () (lisp-fuzz--or-pool 10 (lisp-fuzz--pick lisp-fuzz-properties)))
             (lambda () (lisp-fuzz--or-pool 6 (lisp-fuzz--property-value)))))
      ((or 'vopa-video-mpv--native-get-property 'vopa-video-mpv--native-observe-property)
       (append (list player (lambda () (lisp-fuzz--or-pool 10 (lisp-fuzz--pick lisp-fuzz-properties))))
               (funcall opt (random 2)
                        (list (lambda () (lisp-fuzz--or-pool 6 (lisp-fuzz--pick '(nil string bool int float node integer))))))))
      ('vopa-video-mpv--native-async-resize (list (lambda () (lisp-fuzz--player t)) 'size))
      ((or 'vopa-video-mpv--native-render-ppm 'vopa-video-mpv--native-render-tiff)
       (list player 'size))
      ('vopa-video-mpv--native-render-tiff-file
       (list player (lambda () (lisp-fuzz--or-pool 8 (lisp-fuzz--path))) 'size))
      ('vopa-video-mpv--native-render-raw
       (list player 'size (lambda () (lisp-fuzz--or-pool 6 (lisp-fuzz--pick '(gray rgb nil))))))
      ('vopa-video-mpv--native-async-start
       (append (list (lambda () (lisp-fuzz--player t)) (lambda () (lisp-fuzz--or-pool 8 (lisp-fuzz--prefix))) 'size)
               (funcall opt (random 2) (list (lambda () (lisp-fuzz--or-pool 6 (- (random 140) 10)))))))
      ('vopa-video-mpv--native-render-canvas (list any any any any))
      ('vopa-video-mpv--native-cell-paint (list number number))
      ('vopa-video-mpv--native-cell-lines (list #'lisp-fuzz--cell-lines-args 'spread))
      ('vopa-video-mpv--native-render-cells
       ;; Half blocks cost Lisp values a cell, and `--module-assertions'
       ;; checks each value a call makes against all the others it made:
       ;; 2047 x 88 cells written into strings took 30 s so (17 ms
       ;; without), 16,384 cells 0.7 s on an idle machine under ASan, and
       ;; a loaded one (where 5 of 8 seeds failed) is several times
       ;; slower.  8192 pixels at most (4096 cells: 64 ms there) keep them
       ;; well under the slow call.
       (append (list player 'cells-size
                     ;; A channel map: 256 levels, or none.
                     (lambda () (lisp-fuzz--or-pool
                                 6 (and (lisp-fuzz--chance 50)
                                        (apply #'unibyte-string
                                               (mapcar (lambda (_) (random 256)) (make-list 256 nil))))))
                     (lambda () (lisp-fuzz--or-pool 6 (lisp-fuzz--pick '(nil t)))))
               (funcall opt (random 6) (list number 'cells-strings 'cells-paint #'lisp-fuzz--cell-face
                                             #'lisp-fuzz--cell-rows))))
      (_ nil))))

(defun lisp-fuzz--cell-lines-args ()
  "Arguments for cell-lines: frames of raw RGB for W x 2 ROWS cells, mostly
of that size, and the optional ones as for render-cells."
  (let* ((w (lisp-fuzz--or-pool 10 (1+ (random 64))))
         (rows (lisp-fuzz--or-pool 10 (1+ (random 32))))
         (len (if (and (fixnump w) (fixnump rows) (<= 1 w 64) (<= 1 rows 32)) (* 6 w rows) (random 64)))
         (frame (lambda ()
                  (pcase (random 8)
                    (0 (lisp-fuzz--from-pool))
                    (1 (make-string (max 0 (+ len (if (lisp-fuzz--chance 2) 1 -1))) ?a))
                    (2 (make-string len ?é))
                    (_ (apply #'unibyte-string (mapcar (lambda (_) (random 256)) (make-list len nil))))))))
    (append (list (funcall frame) (and (lisp-fuzz--chance 2) (funcall frame)) w rows
                  (lisp-fuzz--or-pool 6 nil))
            (cl-subseq (list (lisp-fuzz--or-pool 6 (lisp-fuzz--cells-strings w (and (fixnump rows) (* 2 rows))))
                             (lisp-fuzz--or-pool 6 (and (fixnump w) (fixnump rows)
                                                        (vopa-video-mpv--native-cell-paint w rows)))
                             (lisp-fuzz--cell-face))
                       0 (random 4)))))

(defun lisp-fuzz--cell-face ()
  "A face function for render-cells: of a face key, its face; or a pool value.
Now and then one that, the first time it is called, destroys the player
being served, draws it again from inside, collects garbage, or kills a
buffer whose hook destroys the player."
  (lisp-fuzz--or-pool 6
    (pcase (random 3)
      (0 (lambda (_key) 'bold))
      (1 (lambda (key) (list :foreground (format "#%06x" (logand key #xffffff)))))
      (_ (setq lisp-fuzz--face-trap (lisp-fuzz--pick '(destroy again gc kill-buffer)))
         #'lisp-fuzz--trap-face))))

(defun lisp-fuzz--painted-render ()
  "A render-cells call painted by the module, whose face function runs a trap.
Well typed but for the player, which may come from the pool."
  (let* ((player (lisp-fuzz--player))
         (w (1+ (random 64)))
         (h (* 2 (1+ (random 24))))
         (args (list player w h nil t nil
                     (apply #'vector (mapcar (lambda (_) (make-string w ?\s)) (make-list (/ h 2) nil)))
                     (vopa-video-mpv--native-cell-paint w (/ h 2)) #'lisp-fuzz--trap-face)))
    (setq lisp-fuzz--face-trap (lisp-fuzz--pick '(destroy again gc kill-buffer)))
    (lisp-fuzz--call #'vopa-video-mpv--native-render-cells args)))

(defun lisp-fuzz--trap-face (_key)
  "A face function that runs `lisp-fuzz--face-trap' once."
  (let ((trap lisp-fuzz--face-trap)
        (player (cadr lisp-fuzz--current)))
    (setq lisp-fuzz--face-trap nil)
    (when (and trap (user-ptrp player))
      (cl-incf lisp-fuzz--face-traps)
      (condition-case err
          (pcase trap
            ('destroy (vopa-video-mpv--native-destroy player))
            ;; Answered nil: the frames being read stay as they are.
            ('again (when (vopa-video-mpv--native-render-cells player 64 48 nil t nil nil
                                                               (vopa-video-mpv--native-cell-paint 64 24)
                                                               (lambda (_) 'bold))
                      (lisp-fuzz--finding 'vopa-video-mpv--native-render-cells (list player)
                                          "a call inside the face function drew")))
            ('gc (garbage-collect))
            ('kill-buffer
             (with-current-buffer (generate-new-buffer " *lisp-fuzz-video*")
               (add-hook 'kill-buffer-hook (lambda () (vopa-video-mpv--native-destroy player)) nil t)
               (kill-buffer))))
        (error (lisp-fuzz--finding 'vopa-video-mpv--native-render-cells (list player)
                                   (format "error %S in the face function's trap" err))))))
  'bold)

(defun lisp-fuzz--cell-rows ()
  "Lines for render-cells to give, (FROM . TO), mostly in the frame's; or a pool value."
  (lisp-fuzz--or-pool 6
    (let ((from (- (random 40) 2)))
      (cons from (+ from (random 40) -1)))))

(defun lisp-fuzz--cells-strings (w h)
  "Strings for render-cells to write the lines of W x H into, or nil.
A vector of lines, most of W characters as the package gives them;
some shorter or longer, multibyte, holding faces, one string for many
lines, or no string at all."
  (let* ((w (if (integerp w) (max 0 (min 2048 (lisp-fuzz--low32 w))) (random 8)))
         (rows (if (integerp h) (max 0 (min 1024 (/ (lisp-fuzz--low32 h) 2))) (random 8)))
         (shared (make-string w ?\s))
         (line (lambda ()
                 (pcase (random 8)
                   (0 nil)
                   (1 shared)
                   (2 (make-string (max 0 (+ w (- (random 5) 2))) ?\^A))
                   (3 (make-string w ?\u00e9))
                   (4 (let ((text (make-string w ?\^B)))
                        (when (> w 1) (put-text-property 0 (/ w 2) 'face 'bold text))
                        text))
                   (5 (lisp-fuzz--from-pool))
                   (_ (apply #'string (mapcar (lambda (_) (lisp-fuzz--pick " \^A\^B\^Cx"))
                                              (make-list w nil))))))))
    (unless (lisp-fuzz--chance 8)
      (apply #'vector (mapcar (lambda (_) (funcall line))
                              (make-list (max 0 (+ rows (- (random 3) 1))) nil))))))

(defun lisp-fuzz--make-args (fn)
  "Draw FN's arguments; the symbol `size' in a generator list stands for W H,
`cells-size' for a smaller W H, `cells-strings' for the lines' strings
to draw over at that size, `cells-paint' for a painting record of it,
and `spread' after a generator makes its
value the whole argument list."
  (let (args)
    (dolist (generator (lisp-fuzz--args fn))
      (cond ((eq generator 'size)
             (setq args (append (reverse (lisp-fuzz--size-args)) args)))
            ((eq generator 'cells-size)
             (setq args (append (reverse (lisp-fuzz--size-args (* 8 1024))) args)))
            ((eq generator 'cells-paint)
             ;; A painting record for the size drawn, as the package makes
             ;; one; now and then a player instead.
             (push (lisp-fuzz--or-pool 6 (if (lisp-fuzz--chance 12)
                                             (lisp-fuzz--player)
                                           (let ((w (nth 1 (reverse args))) (h (nth 2 (reverse args))))
                                             (and (fixnump w) (fixnump h)
                                                  (vopa-video-mpv--native-cell-paint w (/ h 2))))))
                   args))
            ((eq generator 'cells-strings)
             (push (lisp-fuzz--or-pool 6 (lisp-fuzz--cells-strings (nth 1 (reverse args)) (nth 2 (reverse args))))
                   args))
            ((eq generator 'spread)
             (setq args (reverse (car args))))
            (t (push (funcall generator) args))))
    (nreverse args)))

(defconst lisp-fuzz-functions
  '((vopa-video-mpv--native-available-p . 10) (vopa-video-mpv--native-version . 10)
    (vopa-video-mpv--native-preload . 5)
    (vopa-video-mpv--native-create . 2) (vopa-video-mpv--native-gpu-available-p . 10)
    (vopa-video-mpv--native-create-gpu . 10) (vopa-video-mpv--native-gpu-configure . 20)
    (vopa-video-mpv--native-gpu-redraw . 20) (vopa-video-mpv--native-gpu-frame-count . 20)
    (vopa-video-mpv--native-gpu-place-failed-p . 10)
    (vopa-video-mpv--native-gpu-snapshot-tiff-file . 20) (vopa-video-mpv--native-destroy . 2)
    (vopa-video-mpv--native-command . 100) (vopa-video-mpv--native-command-async . 40)
    (vopa-video-mpv--native-set-property . 100)
    (vopa-video-mpv--native-get-property . 100) (vopa-video-mpv--native-poll-events . 60)
    (vopa-video-mpv--native-frame-ready-p . 60) (vopa-video-mpv--native-render-ppm . 50)
    (vopa-video-mpv--native-render-tiff . 50) (vopa-video-mpv--native-render-tiff-file . 30)
    (vopa-video-mpv--native-async-start . 10) (vopa-video-mpv--native-async-resize . 40)
    (vopa-video-mpv--native-async-take . 60) (vopa-video-mpv--native-async-free-buffers . 10)
    (vopa-video-mpv--native-render-canvas . 10)
    (vopa-video-mpv--native-render-raw . 50) (vopa-video-mpv--native-observe-property . 30)
    (vopa-video-mpv--native-module-version . 2) (vopa-video-mpv--native-render-cells . 40)
    (vopa-video-mpv--native-quiet-sound-libraries . 2) (vopa-video-mpv--native-cell-paint . 5)
    (vopa-video-mpv--native-teardowns-pending . 5) (vopa-video-mpv--native-cell-lines . 10))
  "The functions and how often each is drawn: all of the module's; the
run checks that none is left out.  Each creation
costs a libmpv instance (a tenth of a second), and each destroy one of
the players the other calls use.")

(defun lisp-fuzz--undrawn ()
  "The module's functions that `lisp-fuzz-functions' does not draw."
  (let ((undrawn nil))
    (mapatoms (lambda (symbol)
                (when (and (string-prefix-p "vopa-video-mpv--native-" (symbol-name symbol))
                           (module-function-p (symbol-function symbol))
                           (not (assq symbol lisp-fuzz-functions)))
                  (push symbol undrawn))))
    undrawn))

(defun lisp-fuzz--draw-function ()
  (let ((n (random (apply #'+ (mapcar #'cdr lisp-fuzz-functions))))
        (rows lisp-fuzz-functions))
    (while (>= n (cdar rows))
      (setq n (- n (cdar rows)) rows (cdr rows)))
    (caar rows)))

(defun lisp-fuzz--step ()
  "One random call, and now and then a change of the players."
  (let* ((fn (lisp-fuzz--draw-function))
         (value (progn (let ((args (lisp-fuzz--make-args fn)))
                         (prog1 (lisp-fuzz--call fn args)
                           (when (and (eq fn 'vopa-video-mpv--native-destroy)
                                      (user-ptrp (car args)))
                             (lisp-fuzz--note-dead (car args))))))))
    ;; GPU players exist only where a display has the overlay; they go
    ;; to the slots like the others.
    (when (and (memq fn '(vopa-video-mpv--native-create vopa-video-mpv--native-create-gpu)) value)
      (lisp-fuzz--call #'vopa-video-mpv--native-command
                       (list value (list "loadfile" (lisp-fuzz--source))))
      (lisp-fuzz--put-player value))
    (cond ((lisp-fuzz--chance 1500) (lisp-fuzz--put-player (lisp-fuzz--new-player)))
          ((lisp-fuzz--chance 3000) (garbage-collect))
          ((lisp-fuzz--chance 200) (lisp-fuzz--painted-render)))
    (run-hooks 'lisp-fuzz-step-functions)))

;;; The run.

(defun lisp-fuzz--fds ()
  (length (directory-files "/proc/self/fd" nil "\\`[0-9]+\\'")))

(defun lisp-fuzz--ring-files ()
  "Files in the scratch directory and ring/ named like ring slots, but the
FIFOs that `lisp-fuzz--prefix' made for prefixes no ring was started with."
  (seq-remove (lambda (file) (string-prefix-p "p" (file-attribute-modes (file-attributes file))))
              (append (directory-files "." nil "-[0-9]+\\.tif\\'")
                      (directory-files "ring" t "-[0-9]+\\.tif\\'"))))

(defun lisp-fuzz--start-watchdog ()
  "Start the watchdog; it interrupts a call that does not return."
  (setq lisp-fuzz--heartbeat (expand-file-name "heartbeat"))
  (lisp-fuzz--write-heartbeat "starting")
  (let ((process-connection-type nil))
    (start-process "lisp-fuzz-watchdog" nil
                   (expand-file-name "watchdog" lisp-fuzz-dir)
                   (number-to-string (emacs-pid)) lisp-fuzz--heartbeat
                   (number-to-string lisp-fuzz-stall-seconds) (expand-file-name "watchdog.log"))))

(defun lisp-fuzz--threads-settle (threads)
  "Collect until only THREADS are left (or 20 s pass); return the threads.
Players handed to the collector go when no stack slot refers to them, and
libmpv's last threads may still be ending.  The heartbeat goes on."
  (vopa-test-wait (lambda ()
                    (lisp-fuzz--beat)
                    (garbage-collect)
                    (equal (control-helpers-thread-names) threads))
                  (* 20 lisp-fuzz-slowness))
  (control-helpers-thread-names))

(defun lisp-fuzz--settle (threads)
  "Drop every player, collect until only THREADS are left, and return
\(THREADS FDS RING-FILES LEAKS) then."
  (dotimes (slot lisp-fuzz-slots)
    (when (aref lisp-fuzz--players slot)
      (lisp-fuzz--call #'vopa-video-mpv--native-destroy (list (aref lisp-fuzz--players slot)))
      (aset lisp-fuzz--players slot nil)))
  (setq lisp-fuzz--dead nil lisp-fuzz--current nil)
  (list (lisp-fuzz--threads-settle threads) (lisp-fuzz--fds)
        (lisp-fuzz--ring-files) (vopa-test-leak-check)))

(defun lisp-fuzz--costliest ()
  "The five functions whose calls took longest in all, as text."
  (let (rows)
    (maphash (lambda (fn seconds) (push (cons seconds fn) rows)) lisp-fuzz--seconds)
    (mapconcat (lambda (row)
                 (format "%s %.1f s" (string-remove-prefix "vopa-video-mpv--native-"
                                                           (symbol-name (cdr row)))
                         (car row)))
               (seq-take (sort rows (lambda (a b) (> (car a) (car b)))) 5)
               ", ")))

(defun lisp-fuzz--summary (seed calls seconds)
  (message "lisp-fuzz: seed %s, %d calls in %.0f s, slowest %.2f s (%s)"
           seed calls seconds (car lisp-fuzz--slowest) (cadr lisp-fuzz--slowest))
  (message "lisp-fuzz: argument errors %S; %d face function traps" lisp-fuzz--errors lisp-fuzz--face-traps)
  (message "lisp-fuzz: time spent in calls: %s" (lisp-fuzz--costliest))
  (message "lisp-fuzz: calls (of which gave more than nil or an error pair): %s"
           (string-join
            (sort (mapcar (lambda (row)
                            (format "%s %d (%d)"
                                    (string-remove-prefix "vopa-video-mpv--native-" (symbol-name (car row)))
                                    (gethash (car row) lisp-fuzz--counts 0)
                                    (gethash (car row) lisp-fuzz--hits 0)))
                          lisp-fuzz-functions)
                  #'string<)
            ", ")))

(ert-deftest lisp-fuzz-random-calls ()
  ;; ERT counts a quit as neither pass nor failure: one that the watchdog
  ;; sends while no call is being judged fails the run here.
  (condition-case nil
      (lisp-fuzz--run)
    (quit (ert-fail "interrupted by the watchdog outside a call (its log says where)"))))

(defun lisp-fuzz--run ()
  "The run that `lisp-fuzz-random-calls' makes."
  (vopa-test-load-module)
  (should (vopa-video-mpv--native-available-p))
  ;; A function the module gains is drawn too.
  (should (equal (lisp-fuzz--undrawn) nil))
  (when (display-graphic-p)
    (let ((load-path (cons lisp-fuzz-dir load-path)))
      (require 'lisp-fuzz-gui)))
  (module-load (getenv "VOPA_TEST_FOREIGN_MODULE"))
  (let* ((seed (or (getenv "VOPA_FUZZ_SEED") (format "%d" (random 1000000))))
         (calls (string-to-number (or (getenv "VOPA_FUZZ_CALLS") "2000")))
         (start (float-time))
         (lisp-fuzz--players (make-vector lisp-fuzz-slots nil))
         (lisp-fuzz--counts (make-hash-table :test #'eq))
         (lisp-fuzz--hits (make-hash-table :test #'eq))
         (lisp-fuzz--seconds (make-hash-table :test #'eq))
         (lisp-fuzz--slowest (list 0.0 nil))
         (lisp-fuzz--calls 0) (lisp-fuzz--findings nil) (lisp-fuzz--errors nil) (lisp-fuzz--face-traps 0)
         (lisp-fuzz--interrupted nil)
         (lisp-fuzz--trace-from (let ((from (getenv "VOPA_FUZZ_TRACE_FROM")))
                                  (and from (not (equal from "")) (string-to-number from))))
         ;; The GPU overlay starts its task thread (and its descriptors)
         ;; once per process, at its first call.
         (initial-threads (progn (vopa-video-mpv--native-gpu-available-p)
                                 (let ((gpu (vopa-video-mpv--native-create-gpu lisp-fuzz-player-options)))
                                   (when gpu (vopa-video-mpv--native-destroy gpu)))
                                 ;; Not with the reaper's thread, which ends
                                 ;; once that player's teardown is done.
                                 (vopa-test-reaped)
                                 (vopa-test-wait (lambda ()
                                                   (not (member "vopa-reaper" (control-helpers-thread-names)))))
                                 (control-helpers-baseline-threads)))
         threads fds)
    (message "lisp-fuzz: seed %s, %d calls, in %s" seed calls default-directory)
    (random seed)
    (make-directory "ring" t)
    (make-directory "files" t)
    (unless (file-exists-p "fifo")
      (call-process "mkfifo" nil nil nil "fifo"))
    (lisp-fuzz--start-watchdog)
    (setq lisp-fuzz--foreign (vopa-test-foreign-user-ptr)
          lisp-fuzz--pool (lisp-fuzz--make-pool lisp-fuzz--foreign))
    ;; Warm up: libmpv opens some descriptors once per process, and so
    ;; does Emacs at its first wait (GLib's main context, an eventfd),
    ;; which the settle below may or may not reach: a destroyed player's
    ;; instance ends on the module's reaper thread, in its own time.
    (lisp-fuzz--call #'vopa-video-mpv--native-destroy (list (lisp-fuzz--new-player)))
    (sleep-for 0.01)
    (setq threads (lisp-fuzz--threads-settle initial-threads)
          fds (lisp-fuzz--fds))
    (dotimes (slot lisp-fuzz-slots)
      (aset lisp-fuzz--players slot (lisp-fuzz--new-player))
      (when (lisp-fuzz--ring-slot-p slot)
        (lisp-fuzz--start-ring (aref lisp-fuzz--players slot))))
    (while (and (< lisp-fuzz--calls calls) (not lisp-fuzz--interrupted))
      (lisp-fuzz--step))
    (lisp-fuzz--summary seed lisp-fuzz--calls (- (float-time) start))
    (pcase-let ((`(,threads-after ,fds-after ,ring ,leaks) (lisp-fuzz--settle threads)))
      (message "lisp-fuzz: after: threads %S -> %S, descriptors %d -> %d, ring files %S, leaks %S"
               threads threads-after fds fds-after ring leaks)
      (should (equal threads-after threads))
      (should (= fds-after fds))
      (should-not ring)
      (should-not leaks)
      (should-not (apply #'append (mapcar #'funcall lisp-fuzz-end-checks))))
    (should-not (reverse lisp-fuzz--findings))))

(provide 'lisp-fuzz-test)
;;; lisp-fuzz-test.el ends here
