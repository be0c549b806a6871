;;; overlay-test.el --- The GPU overlay in a graphical Emacs under Xvfb  -*- lexical-binding: t; -*-

;;; Commentary:
;; Run by tests/gui/overlay-test in a GTK Emacs on an Xvfb display, with
;; real libmpv and Mesa.  Solid-colour sources are placed over Emacs's
;; windows and the whole display is read back with `import -window root';
;; the screenshots stay in the output directory as artefacts.  First
;; through the module's functions, then through the package.

;;; Code:

(require 'ert)
(require 'cl-lib)
(require 'vopa-test-helpers)

(defvar ot-out (getenv "VOPA_TEST_OUT") "Directory for screenshots and results.")
(defvar ot-module (getenv "VOPA_TEST_MODULE") "The module file under test.")
(defvar ot-blue '(0 0 255))
(defvar ot-yellow '(255 255 0))
(defvar ot-source "av://lavfi:color=c=blue:s=320x240:r=30")
(defvar ot-options '(("ao" . "null")))

(defvar ot-shot-count 0)

(defun ot-wait (predicate &optional seconds)
  "Wait up to SECONDS (default 20) for PREDICATE; return its value."
  (let ((deadline (+ (float-time) (or seconds 20))) value)
    ;; sleep-for runs timers (the package's refresh) even with input
    ;; pending; redisplay runs the window-size hooks.
    (while (and (not (setq value (funcall predicate))) (< (float-time) deadline))
      (redisplay t)
      (sleep-for 0.05))
    value))

(defun ot-shot (name &optional settled)
  "Screenshot of the whole display as NAME.png, once Emacs and the overlay drew.
With SETTLED, a function of the file, take it again until that returns
non-nil, for 20 s at most, and return nil if it never does: the
overlay draws on its own thread, and Emacs repaints what the overlay
leaves when the X server tells it to, both later than any fixed pause
on a loaded machine."
  (let ((file (expand-file-name (format "overlay-%02d-%s.png" (cl-incf ot-shot-count) name) ot-out))
        (deadline (+ (float-time) 20))
        (ok nil))
    (while (progn
             (redisplay t)
             (sleep-for 0.4)  ; frames come at 30/s
             (redisplay t)
             (unless (eq 0 (call-process "import" nil nil nil "-window" "root" file))
               (error "import failed"))
             (setq ok (or (null settled) (funcall settled file)))
             (and (not ok) (< (float-time) deadline))))
    (and ok file)))

(defun ot-shot-shows (name frame rect color)
  "Screenshot NAME once it shows COLOR at RECT of FRAME (see `ot-shows'), or nil."
  (ot-shot name (lambda (shot) (ot-shows shot frame rect color))))

(defun ot-rgb (file x y)
  "The colour at screen X Y of the screenshot FILE, as (R G B)."
  (with-temp-buffer
    (call-process "convert" nil t nil file "-format"
                  (format "%%[fx:int(255*p{%d,%d}.r+.5)] %%[fx:int(255*p{%d,%d}.g+.5)] %%[fx:int(255*p{%d,%d}.b+.5)]"
                          x y x y x y)
                  "info:")
    (mapcar #'string-to-number (split-string (buffer-string)))))

(defun ot-close-p (rgb expected)
  "Non-nil when every channel of RGB is within 40 of EXPECTED's."
  (and (= (length rgb) 3) (cl-every (lambda (a b) (<= (abs (- a b)) 40)) rgb expected)))

(defun ot-screen (frame x y)
  "Screen position of X Y in FRAME's text area."
  (let ((native (frame-edges frame 'native-edges)))
    (list (+ (nth 0 native) x) (+ (nth 1 native) y))))

(defun ot-color-at (file frame x y)
  "Colour of screenshot FILE at X Y of FRAME's text area."
  (apply #'ot-rgb file (ot-screen frame x y)))

(defun ot-background (frame)
  "FRAME's default background colour as (R G B)."
  (mapcar (lambda (c) (/ c 257)) (color-values (frame-parameter frame 'background-color) frame)))

(defun ot-player (&optional source)
  "A GPU player playing SOURCE (default: solid blue)."
  (let ((player (vopa-video-mpv--native-create-gpu ot-options)))
    (should player)
    (vopa-video-mpv--native-command player (list "loadfile" (or source ot-source)))
    (should (ot-wait (lambda () (> (vopa-video-mpv--native-gpu-frame-count player) 2))))
    player))

(cl-defun ot-configure (player rect &key (frame (selected-frame)) (geometry frame) title child (show t) window-id)
  "Place PLAYER's overlay at RECT (X Y W H) of FRAME's text area.
GEOMETRY is the frame whose place and size are passed, TITLE the
title (default: FRAME's)."
  (let* ((edges (frame-edges geometry 'outer-edges))
         (args (list player (or title (frame-parameter frame 'name))
                    (nth 0 edges) (nth 1 edges) (frame-pixel-width geometry) (frame-pixel-height geometry)
                    child (nth 0 rect) (nth 1 rect) (nth 2 rect) (nth 3 rect) show)))
    (apply #'vopa-video-mpv--native-gpu-configure (if window-id (append args (list window-id)) args))))

(defun ot-rect (&optional dx dy)
  "A 320x240 rectangle in the selected window, moved by DX DY."
  (let ((edges (window-inside-pixel-edges)))
    (list (+ (nth 0 edges) 100 (or dx 0)) (+ (nth 1 edges) 60 (or dy 0)) 320 240)))

(defun ot-centre (rect)
  "Middle of RECT."
  (list (+ (nth 0 rect) (/ (nth 2 rect) 2)) (+ (nth 1 rect) (/ (nth 3 rect) 2))))

(defun ot-shows (file frame rect color)
  "Non-nil when FILE shows COLOR at RECT's centre and corners in FRAME."
  (pcase-let ((`(,x ,y ,w ,h) rect))
    (cl-every (lambda (p) (ot-close-p (ot-color-at file frame (car p) (cadr p)) color))
              (list (ot-centre rect) (list (+ x 2) (+ y 2)) (list (+ x w -3) (+ y h -3))))))

(defun ot-overlay-windows ()
  "X windows of ours on the display, from the window tree."
  (with-temp-buffer
    (call-process "xwininfo" nil t nil "-root" "-tree")
    (how-many "\"vopa-video-mpv overlay\"" (point-min) (point-max))))

(defmacro ot-with-player (var &rest body)
  "Bind VAR to a new GPU player for BODY; destroy it afterwards."
  (declare (indent 1))
  `(let ((,var (ot-player)))
     (unwind-protect (progn ,@body)
       (vopa-video-mpv--native-destroy ,var))))

(defun ot-reset-frames ()
  "One frame showing *scratch*, at a known size."
  (let ((main (selected-frame)))
    (while (frame-parent main) (setq main (frame-parent main)))
    (select-frame main)
    (dolist (frame (frame-list))
      (when (frame-parent frame) (delete-frame frame t)))
    (dolist (frame (frame-list))
      (unless (eq frame main) (delete-frame frame t))))
  (delete-other-windows)
  (switch-to-buffer "*scratch*")
  (set-frame-size (selected-frame) 760 560 t)
  (set-frame-position (selected-frame) 0 0)
  (with-current-buffer "*scratch*"
    (erase-buffer)
    (dotimes (i 40)
      (insert (format "Emacs's own text, line %d, around the video, and on past its right edge.\n" i)))
    (goto-char (point-min))
    (set-window-start (selected-window) (point-min)))
  (redisplay t))

(defun ot-text-beside (file frame rect)
  "Non-nil when FILE shows Emacs's text in the strip right of RECT."
  (pcase-let* ((`(,x ,y ,w ,h) rect)
               (`(,sx ,sy) (ot-screen frame (+ x w 5) y)))
    (with-temp-buffer
      (call-process "convert" nil t nil file "-crop" (format "60x%d+%d+%d" h sx sy) "+repage"
                    "-colorspace" "gray" "-format" "%[fx:mean]" "info:")
      ;; Dark glyphs on the light background.
      (< (string-to-number (buffer-string)) 0.97))))

(defun ot-mean-gray (file frame rect)
  "Mean grey level, 0 to 1, of screenshot FILE over RECT of FRAME's text area."
  (pcase-let* ((`(,x ,y ,w ,h) rect)
               (`(,sx ,sy) (ot-screen frame x y)))
    (with-temp-buffer
      (call-process "convert" nil t nil file "-crop" (format "%dx%d+%d+%d" w h sx sy) "+repage"
                    "-colorspace" "gray" "-format" "%[fx:mean]" "info:")
      (string-to-number (buffer-string)))))

;;;; Through the module

(ert-deftest ot-places-moves-and-leaves-text-around ()
  (ot-reset-frames)
  (ot-with-player player
    (let ((rect (ot-rect)) (frame (selected-frame)))
      (should (eq (ot-configure player rect) t))
      ;; Around it Emacs's own drawing goes on: the text beside it.
      (should (ot-shot "placed" (lambda (shot) (and (ot-shows shot frame rect ot-blue)
                                                   (ot-text-beside shot frame rect)))))
      (let ((moved (ot-rect 200 100)))
        (should (eq (ot-configure player moved) t))
        (should (ot-shot "moved"
                         (lambda (shot)
                           (and (ot-shows shot frame moved ot-blue)
                                (not (ot-close-p (ot-color-at shot frame (+ (nth 0 rect) 5)
                                                              (+ (nth 1 rect) 5))
                                                 ot-blue))))))))))

(ert-deftest ot-hiding-shows-emacs-again ()
  (ot-reset-frames)
  (ot-with-player player
    (let ((rect (ot-rect)) (frame (selected-frame)))
      (pcase-dolist (`(,what ,hide-rect ,show) `(("show nil" ,rect nil)
                                                 ("0.5 wide" ,(list (nth 0 rect) (nth 1 rect) 0.5 240) t)
                                                 ("width not a number" ,(list (nth 0 rect) (nth 1 rect) 'wide 240) t)))
        (ert-info (what)
          (should (eq (ot-configure player rect) t))
          (should (ot-shot-shows "before-hide" frame rect ot-blue))
          (should (eq (ot-configure player hide-rect :show show) t))
          (should (ot-shot "hidden"
                           (lambda (shot)
                             (and (not (ot-close-p (apply #'ot-color-at shot frame (ot-centre rect))
                                                   ot-blue))
                                  (ot-text-beside shot frame
                                                  (list (- (nth 0 rect) 65) (nth 1 rect) 0 240))))))
          (should (eq (ot-configure player hide-rect :show show) t)))))))

(ert-deftest ot-identical-call-changes-nothing ()
  (ot-reset-frames)
  (ot-with-player player
    (let ((rect (ot-rect)))
      (should (ot-configure player rect))
      (let ((first (ot-shot-shows "first" (selected-frame) rect ot-blue)))
        (should first)
        (should (ot-configure player rect :window-id (frame-parameter nil 'window-id)))
        (should (ot-configure player (list (+ (nth 0 rect) 0.25) (nth 1 rect) 320 240)))
        (let ((second (ot-shot "again")))
          (with-temp-buffer
            (call-process "compare" nil t nil "-metric" "AE" first second "null:")
            (should (equal (string-trim (buffer-string)) "0"))))))))

(defun ot-two-frames ()
  "The selected frame and a second one of its size beside it, titled apart."
  (ot-reset-frames)
  (set-frame-size (selected-frame) 500 400 t)
  (let ((other (make-frame '((left . 560) (top . 0)))))
    (set-frame-size other 500 400 t)
    (set-frame-parameter (selected-frame) 'title "ot-one")
    (set-frame-parameter other 'title "ot-two")
    (ot-wait (lambda () (redisplay t) (frame-visible-p other)))
    (sit-for 0.5)
    other))

(ert-deftest ot-title-tells-equal-frames-apart ()
  (let* ((other (ot-two-frames)) (one (selected-frame)) (rect '(50 50 200 150)))
    (ot-with-player player
      (should (ot-configure player rect :frame other :geometry one :title "ot-two"))
      (should (ot-shot "titled" (lambda (shot) (and (ot-shows shot other rect ot-blue)
                                                   (not (ot-shows shot one rect ot-blue))))))
      (should (ot-configure player rect :frame one :title "ot-one"))
      (should (ot-shot "titled-back" (lambda (shot) (and (ot-shows shot one rect ot-blue)
                                                        (not (ot-shows shot other rect ot-blue)))))))))

(defun ot-child-frame (left top width height)
  "A child frame of the selected frame at LEFT TOP, WIDTH x HEIGHT pixels."
  (let ((child (make-frame `((parent-frame . ,(selected-frame)) (left . ,left) (top . ,top)
                             (minibuffer . nil) (tool-bar-lines . 0) (menu-bar-lines . 0)
                             (background-color . "yellow")))))
    (set-frame-size child width height t)
    (ot-wait (lambda () (redisplay t) (frame-visible-p child)))
    (sit-for 0.5)
    child))

(ert-deftest ot-child-windows-only-with-child ()
  (ot-reset-frames)
  (ot-with-player player
    (let ((rect (ot-rect)) (frame (selected-frame)))
      (should (ot-configure player rect))
      (should-not (vopa-video-mpv--native-gpu-place-failed-p player))
      ;; Queued: the overlay's thread finds no child window, and says so.
      (should (ot-configure player rect :child t))
      (should (ot-wait (lambda () (vopa-video-mpv--native-gpu-place-failed-p player))))
      (should (ot-shot "no-child" (lambda (shot) (not (ot-close-p (apply #'ot-color-at shot frame
                                                                        (ot-centre rect))
                                                                 ot-blue)))))
      (let* ((child (ot-child-frame 300 200 300 200)) (inner '(20 20 120 90)))
        (should (ot-configure player inner :frame child :child t))
        (should (ot-shot "in-child" (lambda (shot) (and (ot-shows shot child inner ot-blue)
                                                       (not (ot-shows shot frame inner ot-blue))))))
        (delete-frame child)))))

(ert-deftest ot-child-frame-stays-above-the-video ()
  (ot-reset-frames)
  (ot-with-player player
    (let ((rect (ot-rect)) (frame (selected-frame)))
      (should (ot-configure player rect))
      (should (ot-shot-shows "under-child" frame rect ot-blue))
      ;; A popup over the middle of the video.
      (pcase-let* ((`(,x ,y) (ot-centre rect))
                   (child (ot-child-frame (- x 60) (- y 30) 120 60)))
        (should (ot-shot "child-above"
                         (lambda (shot)
                           (and (ot-close-p (ot-color-at shot frame x y) ot-yellow)
                                (ot-close-p (ot-color-at shot frame (+ (nth 0 rect) 5) (+ (nth 1 rect) 5))
                                            ot-blue)))))
        ;; Moving the video under the popup keeps the popup on top.
        (should (ot-configure player (ot-rect 10 0)))
        (should (ot-shot "child-still-above"
                         (lambda (shot) (ot-close-p (ot-color-at shot frame x y) ot-yellow))))
        (delete-frame child)))))

(ert-deftest ot-deleting-the-host-frame-leaves-emacs-running ()
  (let* ((other (ot-two-frames)) (one (selected-frame)) (rect '(50 50 200 150)))
    (ot-with-player player
      (should (ot-configure player rect :frame other))
      (should (ot-shot-shows "before-delete" other rect ot-blue))
      (delete-frame other)
      (sit-for 0.5)
      (should (> (vopa-video-mpv--native-gpu-frame-count player) 0))
      (should (ot-configure player rect :frame one :title "ot-one"))
      (should (ot-shot-shows "after-delete" one rect ot-blue))
      (let ((count (vopa-video-mpv--native-gpu-frame-count player)))
        (should (ot-wait (lambda () (> (vopa-video-mpv--native-gpu-frame-count player) (+ count 5)))))))))

(defun ot-read-click (seconds)
  "The next mouse-1 click event read within SECONDS, or nil."
  (let ((deadline (+ (float-time) seconds)) event click)
    (while (and (not click) (< (float-time) deadline))
      (setq event (read-event nil nil 0.2))
      (when (and event (eq (event-basic-type event) 'mouse-1) (memq 'click (event-modifiers event)))
        (setq click event)))
    click))

(ert-deftest ot-click-reaches-emacs ()
  (ot-reset-frames)
  (ot-with-player player
    (let ((rect (ot-rect)) (frame (selected-frame)))
      (should (ot-configure player rect))
      (should (ot-shot-shows "click-target" frame rect ot-blue))
      (pcase-let* ((`(,x ,y) (ot-centre rect))
                   (`(,sx ,sy) (ot-screen frame x y)))
        (discard-input)
        (call-process "xdotool" nil nil nil "mousemove" (number-to-string sx) (number-to-string sy)
                      "click" "1")
        (let ((click (ot-read-click 5))
              (inside (window-inside-pixel-edges)))
          (should click)
          (should (eq (posn-window (event-start click)) (selected-window)))
          (let ((xy (posn-x-y (event-start click))))
            (should (<= (abs (- (car xy) (- x (nth 0 inside)))) 2))
            (should (<= (abs (- (cdr xy) (- y (nth 1 inside)))) 2))))))))

;;;; Through the package

(defun ot-task-count ()
  "Threads of this Emacs process."
  (length (directory-files "/proc/self/task" nil "\\`[0-9]+\\'")))

(defun ot-session (buffer)
  "BUFFER's video session."
  (buffer-local-value 'vopa-video-mpv--current buffer))

(defun ot-picture-rect (session)
  "Where SESSION's picture lies in its window's frame's text area."
  (let* ((window (get-buffer-window (vopa-video-mpv--session-buffer session)))
         (edges (window-inside-pixel-edges window))
         (padding (vopa-video-mpv--padding session))
         (size (vopa-video-mpv--session-size session)))
    (list (+ (nth 0 edges) (car padding)) (+ (nth 1 edges) (cdr padding)) (car size) (cdr size))))

(defun ot-wait-placed (session)
  "Wait until SESSION's overlay is placed at its picture's size and place."
  (ot-wait (lambda ()
             (let ((place (vopa-video-mpv--session-gpu-place session)))
               (and place (vopa-video-mpv--session-shown session)
                    (equal (cl-subseq place 1 5) (ot-picture-rect session)))))))

(ert-deftest ot-package-plays-through-the-overlay ()
  (ot-reset-frames)
  (let* ((threads (ot-task-count))
         (buffer (vopa-video-mpv-play ot-source))
         (session (ot-session buffer))
         (player (vopa-video-mpv--session-player session)))
    (unwind-protect
        (progn
          (should (eq (vopa-video-mpv--session-method session) 'gpu))
          (should (ot-wait-placed session))
          ;; The picture fills the window's width or height.
          (let ((box (vopa-video-mpv--window-box session (selected-window)))
                (size (vopa-video-mpv--session-size session)))
            (should (or (= (car size) (car box)) (= (cdr size) (cdr box)))))
          (should (ot-shot-shows "package" (selected-frame) (ot-picture-rect session) ot-blue))
          ;; A split halves the room: the picture follows.
          (let ((old (vopa-video-mpv--session-size session)))
            (split-window-below)
            (redisplay t)
            (should (ot-wait (lambda () (and (not (equal old (vopa-video-mpv--session-size session)))
                                             (ot-wait-placed session)))))
            (should (ot-shot-shows "package-split" (selected-frame) (ot-picture-rect session) ot-blue))
            (delete-other-windows))
          ;; Keys act on the player.
          (with-current-buffer buffer
            (execute-kbd-macro (kbd "SPC"))
            (should (ot-wait (lambda () (vopa-video-mpv--get session "pause" 'bool)))))
          ;; The screenshot is the GPU picture at the video's size.
          (let ((file (make-temp-file "ot-shot-" nil ".tif")))
            (with-current-buffer buffer (vopa-video-mpv-screenshot file))
            (with-temp-buffer
              (call-process "tiffinfo" nil t nil file)
              (should (string-match-p "Image Width: 320 Image Length: 240" (buffer-string))))
            (delete-file file))
          ;; Not shown: hidden; shown again: placed again.
          (switch-to-buffer "*scratch*")
          (should (ot-wait (lambda () (null (vopa-video-mpv--session-gpu-place session)))))
          (should (ot-shot "package-hidden"
                           (lambda (shot)
                             (not (ot-shows shot (selected-frame) (ot-picture-rect session) ot-blue)))))
          (switch-to-buffer buffer)
          (should (ot-wait-placed session))
          (should (ot-shot-shows "package-back" (selected-frame) (ot-picture-rect session) ot-blue)))
      (kill-buffer buffer))
    (should (equal (vopa-video-mpv--native-command player '("get_version")) '(-3 . "uninitialized")))
    (should (ot-wait (lambda () (= (ot-overlay-windows) 0))))
    (should (ot-wait (lambda () (<= (ot-task-count) threads))))))

(ert-deftest ot-package-looks-after-the-overlay-briskly-until-it-shows ()
  "Until the overlay shows the video, refreshes come at the short
interval: only a refresh after the video's size is known places it.
Then the overlay's own, longer interval holds."
  (ot-reset-frames)
  (let ((interval vopa-video-mpv-overlay-refresh-interval)
        (buffer nil))
    (setq vopa-video-mpv-overlay-refresh-interval 30)
    (unwind-protect
        (let ((session (ot-session (setq buffer (vopa-video-mpv-play ot-source)))))
          (should (ot-wait-placed session))
          (let ((timer (vopa-video-mpv--session-timer session)))
            (should timer)
            (should (> (float-time (time-subtract (timer--time timer) nil)) 10))))
      (setq vopa-video-mpv-overlay-refresh-interval interval)
      (when buffer (kill-buffer buffer)))))

;; Each case: SOURCE, then what comes after the overlay first covered the
;; window: `video' (placed again at the picture's size), `audio' (no
;; picture: hidden, the buffer's text shows), or `kill' (the buffer is
;; killed at once).
(defconst ot-early-cases
  `((,ot-source video)
    ("av://lavfi:sine=frequency=440:sample_rate=8000" audio)
    (,ot-source kill)))

(ert-deftest ot-package-covers-the-window-before-the-video-size ()
  "The overlay is placed over the window's box as the buffer is shown,
before the video's size is known, so that it draws libmpv's first frame
itself; what follows depends on the file."
  (pcase-dolist (`(,source ,then) ot-early-cases)
    (ot-reset-frames)
    (let* ((buffer (vopa-video-mpv-play source))
           (session (ot-session buffer))
           (player (vopa-video-mpv--session-player session))
           (window (get-buffer-window buffer))
           (edges (window-inside-pixel-edges window))
           (box (vopa-video-mpv--window-box session window)))
      (unwind-protect
          (progn
            (should-not (vopa-video-mpv--session-video session))
            (should (equal (cl-subseq (vopa-video-mpv--session-gpu-place session) 1 6)
                           (list (nth 0 edges) (nth 1 edges) (car box) (cdr box) t)))
            ;; The overlay's thread may be reparenting the window into
            ;; the frame as xwininfo walks the tree, which then lists it
            ;; under both parents: counted once it is in place.
            (should (ot-wait (lambda () (= (ot-overlay-windows) 1))))
            (pcase then
              ('video
               (should (ot-wait-placed session))
               (should (ot-shot-shows "package-early" (selected-frame) (ot-picture-rect session) ot-blue)))
              ('audio
               (should (ot-wait (lambda () (vopa-video-mpv--session-audio-only session))))
               (should (ot-wait (lambda () (null (vopa-video-mpv--session-gpu-place session)))))
               (should (string-match-p "audio only" (with-current-buffer buffer (buffer-string))))
               ;; Not covered in black: the text's light glyphs show.
               (should (ot-shot "package-early-audio"
                                (lambda (shot)
                                  (> (ot-mean-gray shot (selected-frame)
                                                   (list (nth 0 edges) (nth 1 edges) 200 60))
                                     0.02)))))))
        (kill-buffer buffer))
      (should (equal (vopa-video-mpv--native-command player '("get_version")) '(-3 . "uninitialized")))
      (should (ot-wait (lambda () (= (ot-overlay-windows) 0)))))))

;; Each case: SOURCE, and how it comes to stand still: `pause' (SPC) or
;; `end' (it played to its end, where it stays).
(defconst ot-still-cases
  `((,ot-source pause)
    ("av://lavfi:color=c=blue:s=320x240:r=30:d=0.5" end)))

(ert-deftest ot-package-still-picture-comes-back-when-shown-again ()
  "A video standing still, hidden and shown again, shows its picture again."
  (pcase-dolist (`(,source ,still) ot-still-cases)
    (ert-info ((symbol-name still))
      (ot-reset-frames)
      (let* ((buffer (vopa-video-mpv-play source))
             (session (ot-session buffer)))
        (unwind-protect
            (progn
              (should (ot-wait-placed session))
              (pcase still
                ('pause (with-current-buffer buffer (vopa-video-mpv-pause))
                        (should (ot-wait (lambda () (vopa-video-mpv--get session "pause" 'bool)))))
                ('end (should (ot-wait (lambda () (vopa-video-mpv--at-end-p session))))))
              (should (ot-shot-shows "still" (selected-frame) (ot-picture-rect session) ot-blue))
              (switch-to-buffer "*scratch*")
              (should (ot-wait (lambda () (null (vopa-video-mpv--session-gpu-place session)))))
              (ot-shot "still-hidden")
              (switch-to-buffer buffer)
              (should (ot-wait-placed session))
              (should (ot-shot-shows "still-back" (selected-frame) (ot-picture-rect session) ot-blue)))
          (kill-buffer buffer))))))

(ert-deftest ot-package-still-picture-follows-when-its-frame-goes ()
  "A paused video whose picture was in a frame that is deleted shows it in
the frame left showing it.  The second frame is as C-x 5 2 makes it:
over the first, of its size, showing the video.  The overlay's window
goes with that frame; the first draw into the one made anew has its
first size, and no frame of the paused video comes after it."
  (ot-reset-frames)
  (let* ((one (selected-frame))
         (buffer (vopa-video-mpv-play ot-source))
         (session (ot-session buffer))
         (other nil))
    (unwind-protect
        (progn
          (should (ot-wait-placed session))
          (with-current-buffer buffer (vopa-video-mpv-pause))
          (should (ot-wait (lambda () (vopa-video-mpv--get session "pause" 'bool))))
          (setq other (make-frame `((width . ,(frame-width one)) (height . ,(frame-height one)))))
          (select-frame-set-input-focus other)
          (should (ot-wait (lambda () (and (ot-wait-placed session)
                                           (eq (window-frame (car (vopa-video-mpv--session-gpu-place session)))
                                               other)))))
          (should (ot-shot-shows "frame-before" other (ot-picture-rect session) ot-blue))
          ;; From the command loop, as C-x 5 0 would.
          (run-with-timer 0 nil (lambda () (delete-frame other)))
          (sit-for 1)
          (should (ot-wait (lambda () (let ((window (car (vopa-video-mpv--session-gpu-place session))))
                                        (and (window-live-p window) (eq (window-frame window) one)
                                             (ot-wait-placed session))))))
          (should (ot-shot-shows "frame-after" one (ot-picture-rect session) ot-blue)))
      (kill-buffer buffer))))

(defun ot-with-terminal-frame (body)
  "Call BODY with a terminal frame of this Emacs (as emacsclient -t makes).
It is on a tmux pane's tty, and deleted afterwards with the pane."
  (let* ((server (format "ot-%d" (emacs-pid)))
         (tty (progn (call-process "tmux" nil nil nil "-L" server "new-session" "-d" "-x" "80" "-y" "24"
                                   "sleep 120")
                     (with-temp-buffer
                       (call-process "tmux" nil t nil "-L" server "display" "-p" "#{pane_tty}")
                       (string-trim (buffer-string)))))
         (one (selected-frame))
         (terminal nil))
    (unwind-protect
        (progn
          (setq terminal (make-frame `((window-system . nil) (tty . ,tty) (tty-type . "xterm-256color"))))
          (funcall body terminal))
      (when (frame-live-p terminal) (delete-frame terminal t))
      (select-frame one)
      (call-process "tmux" nil nil nil "-L" server "kill-server"))))

(ert-deftest ot-package-terminal-frame-leaves-the-picture-where-it-can-be ()
  "A terminal frame of the same Emacs (emacsclient -t) selected on the
video buffer leaves the overlay in the graphical window, at its size:
the overlay draws on X frames only."
  (skip-unless (executable-find "tmux"))
  (ot-reset-frames)
  (let* ((one (selected-frame))
         (buffer (vopa-video-mpv-play ot-source))
         (session (ot-session buffer)))
    (unwind-protect
        (progn
          (should (ot-wait-placed session))
          (let ((window (get-buffer-window buffer one)))
            (ot-with-terminal-frame
             (lambda (terminal)
               (select-frame terminal)
               (switch-to-buffer buffer)
               (redisplay t)
               (sit-for 1)
               (should (eq (car (vopa-video-mpv--session-gpu-place session)) window))
               ;; The echo area may have changed that window's height meanwhile.
               (should (equal (vopa-video-mpv--session-box session)
                              (vopa-video-mpv--window-box session window)))
               (should (equal (ot-window-text (frame-selected-window terminal))
                              vopa-video-mpv--elsewhere-text))
               (should (ot-shot-shows "terminal-frame" one (ot-rect-in session window) ot-blue))))))
      (kill-buffer buffer))))

(ert-deftest ot-package-terminal-frame-alone-says-where-the-picture-can-be ()
  "A video shown only in a terminal frame says there that its picture
needs a graphical frame: no other window shows it."
  (skip-unless (executable-find "tmux"))
  (ot-reset-frames)
  (let* ((buffer (vopa-video-mpv-play ot-source))
         (session (ot-session buffer)))
    (unwind-protect
        (progn
          (should (ot-wait-placed session))
          (switch-to-buffer "*scratch*")
          (ot-with-terminal-frame
           (lambda (terminal)
             (select-frame terminal)
             (switch-to-buffer buffer)
             (should (ot-wait (lambda () (equal (ot-window-text (frame-selected-window terminal))
                                                vopa-video-mpv--graphical-only-text)))))))
      (kill-buffer buffer))))

(defun ot-rect-in (session window)
  "Where SESSION's picture would lie in WINDOW, in its frame's text area."
  (let ((edges (window-inside-pixel-edges window))
        (size (vopa-video-mpv--session-size session)))
    (list (+ (nth 0 edges) (/ (- (nth 2 edges) (nth 0 edges) (car size)) 2))
          (+ (nth 1 edges) (/ (- (nth 3 edges) (nth 1 edges) (cdr size)) 2))
          (car size) (cdr size))))

(ert-deftest ot-package-two-windows-one-picture ()
  "A buffer in two windows shows its picture in the selected one, sized
for it; the other says where the picture is.  Selecting the other
moves the picture there."
  (ot-reset-frames)
  (let* ((buffer (vopa-video-mpv-play ot-source))
         (session (ot-session buffer))
         (top (selected-window))
         (bottom (split-window-below)))
    (unwind-protect
        (dolist (window (list top bottom))
          (ert-info ((if (eq window top) "top selected" "bottom selected"))
            (select-window window)
            (let ((other (if (eq window top) bottom top)))
              (should (ot-wait (lambda ()
                                 (and (ot-wait-placed session)
                                      (eq (car (vopa-video-mpv--session-gpu-place session)) window)))))
              (should (equal (vopa-video-mpv--session-box session)
                             (vopa-video-mpv--window-box session window)))
              (should (ot-shot "two-windows"
                               (lambda (shot)
                                 (and (ot-shows shot (selected-frame) (ot-picture-rect session) ot-blue)
                                      (not (ot-shows shot (selected-frame) (ot-rect-in session other)
                                                     ot-blue))))))
              (should (string-match-p "is in another window" (ot-window-text other)))
              ;; While the minibuffer is read, the picture stays.
              (let ((during nil))
                (run-with-timer 1 nil (lambda ()
                                        (setq during (car (vopa-video-mpv--session-gpu-place session)))
                                        (exit-minibuffer)))
                (read-from-minibuffer "Anything: ")
                (should (eq during window))))))
      (kill-buffer buffer))))

(ert-deftest ot-package-narrow-window-says-where-the-picture-is-whole ()
  "A window too narrow for the note on one line shows it on several."
  (ot-reset-frames)
  (let* ((buffer (vopa-video-mpv-play ot-source))
         (session (ot-session buffer))
         (wide (selected-window))
         (narrow (split-window-right -20)))
    (unwind-protect
        (progn
          (should (ot-wait (lambda () (and (vopa-video-mpv--session-shown session)
                                           (eq (car (vopa-video-mpv--session-gpu-place session)) wide)))))
          (ot-shot "narrow-window-note")
          (let ((lines (split-string (ot-window-text narrow) "\n")))
            (should (equal (string-join lines " ") vopa-video-mpv--elsewhere-text))
            (should (> (length lines) 1))
            (should (cl-every (lambda (line) (< (string-width line) (window-body-width narrow))) lines))))
      (kill-buffer buffer))))

(defun ot-window-text (window)
  "What WINDOW's buffer shows there as text: its display strings in WINDOW."
  (with-current-buffer (window-buffer window)
    (mapconcat (lambda (overlay)
                 (if (eq (overlay-get overlay 'window) window)
                     (format "%s" (or (overlay-get overlay 'display) ""))
                   ""))
               (overlays-in (point-min) (point-max)) "")))

(ert-deftest ot-package-long-message-is-seen-whole ()
  "A message in place of the picture wraps: its end, the reason, is seen."
  (ot-reset-frames)
  (let* ((file (make-temp-file (concat "ot-a-file-with-a-rather-long-name-that-is-no-video-"
                                       (make-string 40 ?x))
                               nil ".mkv" (make-string 4096 ?x)))
         (buffer (vopa-video-mpv-play file))
         (session (ot-session buffer)))
    (unwind-protect
        (progn
          (should (ot-wait (lambda () (vopa-video-mpv--session-error session))))
          (should (> (length (with-current-buffer buffer (buffer-string)))
                     (window-body-width (get-buffer-window buffer))))
          (redisplay t)
          (ot-shot "long-message")
          (let ((end (posn-at-point (with-current-buffer buffer (point-max))
                                    (get-buffer-window buffer))))
            (should end)
            ;; In the text area, not past its edge.
            (should-not (posn-area end))))
      (kill-buffer buffer)
      (delete-file file))))

(ert-deftest ot-package-failing-entry-leaves-no-picture-of-the-last ()
  "An entry of a playlist that cannot be played says so in place of the
picture: the last entry's picture is not of it, and would hide the text."
  (ot-reset-frames)
  (let* ((broken (make-temp-file "ot-broken-" nil ".mkv" (make-string 4096 ?x)))
         (buffer (vopa-video-mpv-play (list (concat ot-source ":d=1") broken)))
         (session (ot-session buffer)))
    (unwind-protect
        (progn
          (should (ot-wait-placed session))
          (let ((rect (ot-picture-rect session)))
            (should (ot-shot-shows "entry-before-failing" (selected-frame) rect ot-blue))
            (should (ot-wait (lambda () (vopa-video-mpv--session-error session)) 20))
            (should (ot-wait (lambda () (null (vopa-video-mpv--session-gpu-place session)))))
            (should (string-match-p "\\`Cannot play " (with-current-buffer buffer (buffer-string))))
            (should (ot-shot "entry-failed"
                             (lambda (shot)
                               (not (ot-shows shot (selected-frame) rect ot-blue)))))))
      (kill-buffer buffer)
      (delete-file broken))))

(ert-deftest ot-package-emptied-playlist-says-so-uncovered ()
  "With its only entry removed, the video's window says it stopped: no
overlay, laid as if a picture were to come, covers that text."
  (ot-reset-frames)
  (let* ((buffer (vopa-video-mpv-play ot-source))
         (session (ot-session buffer)))
    (unwind-protect
        (progn
          (should (ot-wait-placed session))
          (let ((rect (ot-picture-rect session)))
            (with-current-buffer buffer (vopa-video-mpv--run "playlist-remove" 0))
            (should (ot-wait (lambda () (equal (with-current-buffer buffer (buffer-string))
                                               "Stopped: the playlist is empty"))))
            ;; A few refreshes, any of which would lay it again.
            (sleep-for 0.5)
            (should-not (vopa-video-mpv--session-gpu-place session))
            (should (ot-shot "emptied-playlist"
                             (lambda (shot)
                               (not (ot-shows shot (selected-frame) rect ot-blue)))))))
      (kill-buffer buffer))))

(ert-deftest ot-package-several-videos-each-their-overlay ()
  (ot-reset-frames)
  (let* ((first (vopa-video-mpv-play ot-source))
         (second (progn (select-window (split-window-right))
                        (vopa-video-mpv-play "av://lavfi:color=c=yellow:s=320x240:r=30"))))
    (unwind-protect
        (progn
          (should (ot-wait-placed (ot-session first)))
          (should (ot-wait-placed (ot-session second)))
          ;; As above: counted once in place.
          (should (ot-wait (lambda () (= (ot-overlay-windows) 2))))
          (should (ot-shot "package-two"
                           (lambda (shot)
                             (and (ot-shows shot (selected-frame) (ot-picture-rect (ot-session first)) ot-blue)
                                  (ot-shows shot (selected-frame) (ot-picture-rect (ot-session second))
                                            ot-yellow))))))
      (kill-buffer first)
      (kill-buffer second))))

(defconst ot-fallback-cases
  `(("the placement refused at once" . ,(lambda (_configure) #'ignore))
    ;; Queued, and the overlay's thread finds no window: it looks among
    ;; child frames only, and there are none.
    ("no window found by the overlay's thread"
     . ,(lambda (configure)
          (lambda (player title x y w h _child &rest rest)
            (apply configure player title x y w h t rest)))))
  "How a placement fails: each gives the module's placement function that
fails so, made from the real one.")

(ert-deftest ot-package-falls-back-to-the-ring ()
  (pcase-dolist (`(,what . ,make) ot-fallback-cases)
    (ert-info (what)
      (ot-reset-frames)
      (let* ((vopa-video-mpv-resume t)
             (vopa-video-mpv-resume-directory (make-temp-file "ot-positions-" t))
             (messages nil)
             ;; A line of its own, so that the same message of the case
             ;; before is not merged with this one's.
             (start (progn (message "ot-package-falls-back-to-the-ring: %s" what)
                           (with-current-buffer "*Messages*" (point-max))))
             (configure (funcall make (symbol-function 'vopa-video-mpv--native-gpu-configure)))
             (buffer (cl-letf (((symbol-function 'vopa-video-mpv--native-gpu-configure) configure))
                       (let ((inhibit-message t))
                         (prog1 (vopa-video-mpv-play ot-source)
                           (ot-wait (lambda () (not (eq (vopa-video-mpv--session-method
                                                         (ot-session (current-buffer)))
                                                        'gpu)))))))))
        (unwind-protect
            (let ((session (ot-session buffer)))
              (should (eq (vopa-video-mpv--session-method session) 'ring))
              (with-current-buffer "*Messages*"
                (setq messages (buffer-substring start (point-max))))
              (should (string-match-p "GPU overlay found no X window for this frame; showing frames from the background ring"
                                      messages))
              (should (ot-wait (lambda () (vopa-video-mpv--session-image session))))
              (should (ot-shot-shows "package-fallback" (selected-frame) (ot-picture-rect session) ot-blue))
              ;; The new player keeps its positions where the first did.
              (should (equal (vopa-video-mpv--get session "watch-later-directory" 'string)
                             (vopa-video-mpv--resume-dir))))
          (kill-buffer buffer)
          (delete-directory vopa-video-mpv-resume-directory t))))))

(ert-deftest ot-package-plays-again-once-every-video-is-gone ()
  "Killing the last video buffer gives back the clean pages of libmpv's
libraries; the next video plays through the overlay as the first did."
  (dotimes (round 2)
    (ot-reset-frames)
    (let* ((buffer (vopa-video-mpv-play ot-source))
           (session (ot-session buffer))
           playing)
      (unwind-protect
          (progn
            (should (eq (vopa-video-mpv--session-method session) 'gpu))
            (should (ot-wait-placed session))
            (should (ot-shot-shows (format "package-again-%d" round) (selected-frame)
                                   (ot-picture-rect session) ot-blue))
            (setq playing (vopa-test-clean-resident-kb "/libav[a-z]+\\.so")))
        (kill-buffer buffer))
      (should (ot-wait (lambda () (= (ot-overlay-windows) 0))))
      (vopa-test-reaped)
      (should (> playing 1024))
      (should (< (vopa-test-clean-resident-kb "/libav[a-z]+\\.so") (/ playing 10))))))

;;;; Running

(defun ot-run ()
  "Run the suite, write its report to OT-OUT and leave Emacs with its status."
  (setq inhibit-startup-screen t)
  (module-load ot-module)
  (require 'vopa-video-mpv)
  (setq vopa-video-mpv-module-file ot-module
        vopa-video-mpv-mpv-options ot-options)
  (let* ((stats (ert-run-tests-batch (or (getenv "VOPA_TEST_SELECTOR") "^ot-")))
         (failed (ert-stats-completed-unexpected stats)))
    (with-current-buffer "*Messages*"
      (write-region (point-min) (point-max) (expand-file-name "overlay-results.txt" ot-out)))
    (kill-emacs (if (zerop failed) 0 1))))

;;; overlay-test.el ends here
