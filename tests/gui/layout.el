;;; layout.el --- Check where the picture lands in split windows  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded by xvfb-layout-test into a graphical Emacs under Xvfb, with the
;; package and module set up by the environment.  A red picture plays; for
;; each window layout below, once the picture has been drawn, the whole
;; screen is taken with ImageMagick's import and each window showing the
;; video is measured: the red area's edges inside the window and the colour
;; of everything else there (bars and fringes).  One line per check goes to
;; the result file, "ok ..." or "FAIL ...", then "done".

;;; Code:

(require 'cl-lib)

(defvar vopa-layout-out (getenv "VOPA_LAYOUT_OUT")
  "Directory for the screenshots and the result file.")

(defun vopa-layout-say (format-string &rest args)
  "Append a line made of FORMAT-STRING and ARGS to the result file."
  (write-region (concat (apply #'format format-string args) "\n") nil
                (expand-file-name "layout-result.txt" vopa-layout-out) t 'silent))

(defun vopa-layout-convert (&rest args)
  "Run ImageMagick's convert with ARGS; return its output, trimmed."
  (with-temp-buffer
    (apply #'call-process "convert" nil t nil args)
    (string-trim (buffer-string))))

(defun vopa-layout-crop (left top right bottom)
  "ImageMagick geometry of the screen rectangle LEFT TOP RIGHT BOTTOM."
  (format "%dx%d+%d+%d" (- right left) (- bottom top) left top))

(defun vopa-layout-red-box (shot edges)
  "The red area inside EDGES of SHOT as (X Y W H), relative to EDGES."
  (let ((box (vopa-layout-convert
              shot "-crop" (apply #'vopa-layout-crop edges) "+repage"
              "-fuzz" "30%" "-fill" "white" "-opaque" "red"
              "-fill" "black" "+opaque" "white" "-format" "%@" "info:")))
    (when (string-match "\\([0-9]+\\)x\\([0-9]+\\)\\+\\([0-9]+\\)\\+\\([0-9]+\\)" box)
      (list (string-to-number (match-string 3 box)) (string-to-number (match-string 4 box))
            (string-to-number (match-string 1 box)) (string-to-number (match-string 2 box))))))

(defun vopa-layout-other-colours (shot edges)
  "Fraction of the pixels inside EDGES of SHOT that are neither red nor black."
  (string-to-number
   (vopa-layout-convert
    shot "-crop" (apply #'vopa-layout-crop edges) "+repage"
    "-fuzz" "30%" "-fill" "black" "-opaque" "red"
    "-fuzz" "10%" "-fill" "white" "+opaque" "black"
    "-colorspace" "gray" "-format" "%[fx:mean]" "info:")))

(defun vopa-layout-check (name condition format-string &rest args)
  "Report the check NAME as passed when CONDITION is non-nil.
FORMAT-STRING and ARGS say what was measured."
  (vopa-layout-say "%s %s: %s" (if condition "ok" "FAIL") name
                   (apply #'format format-string args)))

(defun vopa-layout-measure (case session shot)
  "Check the picture of SESSION in each of its windows in SHOT, for CASE."
  (let ((chosen (vopa-video-mpv--display-window (vopa-video-mpv--session-buffer session)))
        (size (vopa-video-mpv--session-size session)))
    (dolist (window (get-buffer-window-list (vopa-video-mpv--session-buffer session) nil t))
      (pcase-let* ((inside (window-inside-absolute-pixel-edges window))
                   (`(,left ,top ,right ,bottom) inside)
                   (fringes (window-fringes window))
                   (width (- right left)) (height (- bottom top))
                   (`(,x ,y ,w ,h) (vopa-layout-red-box shot inside))
                   (name (format "%s, %s window %dx%d" case
                                 (if (eq window chosen) "chosen" "other") width height))
                   (room-down (- height (cdr size))))
        (when (eq window chosen)
          ;; The last pixel column is the cursor's (see `vopa-video-mpv--window-box').
          (vopa-layout-check name (and (< (car size) width) (<= (cdr size) height)
                                       (or (= (car size) (1- width)) (= (cdr size) height)))
                             "picture %dx%d fits the window" (car size) (cdr size))
          ;; libmpv keeps the aspect ratio inside the size asked for: a
          ;; fraction of a pixel may be black on two sides.
          (vopa-layout-check name (and (<= (- (car size) 2) w (car size))
                                       (<= (- (cdr size) 2) h (cdr size)))
                             "red area %dx%d is the whole picture" w h))
        (when (<= (car size) width)
          (vopa-layout-check name (<= (abs (- x (- width x w))) 2)
                             "%d px left and %d px right of the picture" x (- width x w)))
        (when (>= room-down 0)
          (vopa-layout-check name (if (>= (/ room-down 2) (frame-char-height))
                                      (<= (abs (- y (- height y h))) 1)
                                    (= y 0))
                             "%d px above and %d px below the picture" y (- height y h)))
        (let ((others (vopa-layout-other-colours
                       shot (list (- left (nth 0 fringes)) top (+ right (nth 1 fringes)) bottom))))
          (vopa-layout-check name (< others 0.01)
                             "%.3f of the window and its fringes neither picture nor black"
                             others))))))

(defun vopa-layout-ready-p (session)
  "Non-nil when SESSION's picture has the size its chosen window asks for."
  (let ((window (vopa-video-mpv--display-window (vopa-video-mpv--session-buffer session))))
    (and window
         (equal (vopa-video-mpv--window-box session window) (vopa-video-mpv--session-box session))
         (vopa-video-mpv--session-image session)
         (let ((image (vopa-video-mpv--session-image session)))
           (equal (image-size image t) (cons (car (vopa-video-mpv--session-size session))
                                              (cdr (vopa-video-mpv--session-size session))))))))

(defconst vopa-layout-cases
  `(("split right, left selected" ,(lambda () (delete-other-windows) (split-window-right)))
    ("split right, right selected" ,(lambda () (select-window (next-window))))
    ("split below" ,(lambda () (delete-other-windows) (split-window-below)))
    ("split below, lower selected and taller" ,(lambda () (select-window (next-window))
                                                 (enlarge-window 4)))
    ;; The upper window stays as it was: no hook of the video buffer's runs
    ;; for it, yet it is now the one whose size the picture takes.
    ("split below, lower given another buffer" ,(lambda () (switch-to-buffer "*scratch*")))
    ("one window" ,(lambda ()
                     (delete-other-windows
                      (get-buffer-window (vopa-video-mpv--session-buffer (car vopa-video-mpv--sessions)))))))
  "Each layout and how to make it from the one before.")

(defun vopa-layout-run (session cases)
  "Make the first of CASES, check SESSION's picture there, then the rest."
  (if (null cases)
      (progn (vopa-layout-say "done") (kill-emacs 0))
    (pcase-let ((`(,case ,make) (car cases))
                (since nil) (deadline (+ (float-time) 30)) (timer nil))
      (funcall make)
      (setq timer
            (run-with-timer
             0.2 0.2
             (lambda ()
               (cond ((> (float-time) deadline)
                      (cancel-timer timer)
                      (vopa-layout-say "FAIL %s: the picture never took its window's size" case)
                      (vopa-layout-run session (cdr cases)))
                     ((not (vopa-layout-ready-p session)) (setq since nil))
                     ((not since) (setq since (float-time)))
                     ;; A moment for redisplay to draw it.
                     ((> (float-time) (+ since 1.0))
                      (cancel-timer timer)
                      (let ((shot (expand-file-name
                                   (format "layout-%d.png" (- (length vopa-layout-cases)
                                                              (length cases)))
                                   vopa-layout-out)))
                        (call-process "import" nil nil nil "-window" "root" shot)
                        (vopa-layout-measure case session shot))
                      (vopa-layout-run session (cdr cases))))))))))

(defun vopa-layout-start ()
  "Play a red picture in a 900x600 frame and run every layout case."
  (set-frame-size nil 900 600 t)
  (setq vopa-video-mpv-test-pattern "av://lavfi:color=c=red:size=1280x720:rate=30"
        vopa-video-mpv-display-method 'ring
        vopa-video-mpv-mpv-options '(("ao" . "null")))
  (let ((buffer (vopa-video-mpv-play)))
    (delete-other-windows)
    (vopa-layout-run (buffer-local-value 'vopa-video-mpv--current buffer) vopa-layout-cases)))

;;; layout.el ends here
