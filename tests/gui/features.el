;;; features.el --- Drive a video buffer with real mouse and key input  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded by the Xvfb and tmux feature tests, in a graphical Emacs or in
;; `emacs -nw'.  `vopa-feat-run' plays MEDIA, then goes through steps: each
;; sends real input from outside Emacs (xdotool to the X server, or
;; `tmux send-keys' typing xterm mouse sequences into Emacs's terminal),
;; then waits for its effect.  One line per step goes to the report file,
;; "ok NAME" or "FAIL NAME: DETAIL", then "done"; screenshots or terminal
;; captures land beside it.  Emacs then leaves.

;;; Code:

(require 'vopa-test-helpers)

(vopa-test-load-package (make-temp-file "vopa-feat-elc-" t))
(setq vopa-video-mpv-module-file vopa-test-module
      vopa-video-mpv-mpv-options vopa-test-options
      inhibit-startup-screen t)

(defvar vopa-feat--report nil "The report file.")
(defvar vopa-feat--steps nil "Steps still to run: (NAME ACTION CHECK) each.")
(defvar vopa-feat--video nil "The video buffer under test.")

(defun vopa-feat--log (format-string &rest args)
  "Append a line made from FORMAT-STRING and ARGS to the report."
  (write-region (concat (apply #'format format-string args) "\n") nil vopa-feat--report t 'silent))

(defun vopa-feat--out (name)
  "File NAME beside the report."
  (expand-file-name name (file-name-directory vopa-feat--report)))

(defun vopa-feat--session ()
  "The session of the video under test."
  (buffer-local-value 'vopa-video-mpv--current vopa-feat--video))

(defun vopa-feat--get (property &optional format)
  "PROPERTY of the video's player, in FORMAT."
  (vopa-video-mpv--get (vopa-feat--session) property format))

(defun vopa-feat--run (program &rest args)
  "Run PROGRAM with ARGS, out of any sanitizer preload."
  (let ((process-environment (cons "LD_PRELOAD" process-environment)))
    (apply #'call-process program nil nil nil (mapcar (lambda (a) (format "%s" a)) args))))

;;;; Input from outside

(defun vopa-feat--graphic-p ()
  "Non-nil in a graphical frame."
  (display-graphic-p))

(defun vopa-feat--cell (window col row)
  "Screen position of the cell COL ROW of WINDOW: pixels, or 1-based cells."
  (let ((edges (window-absolute-pixel-edges window)))
    (if (vopa-feat--graphic-p)
        (cons (+ (nth 0 edges) (* col (frame-char-width)) (/ (frame-char-width) 2))
              (+ (nth 1 edges) (* row (frame-char-height)) (/ (frame-char-height) 2)))
      (cons (+ (nth 0 edges) col 1) (+ (nth 1 edges) row 1)))))

(defun vopa-feat--picture-middle ()
  "Screen position of the middle of the video's picture."
  (let* ((window (get-buffer-window vopa-feat--video))
         (edges (window-inside-absolute-pixel-edges window)))
    (if (vopa-feat--graphic-p)
        (cons (/ (+ (nth 0 edges) (nth 2 edges)) 2) (/ (+ (nth 1 edges) (nth 3 edges)) 2))
      (cons (1+ (/ (+ (nth 0 edges) (nth 2 edges)) 2)) (1+ (/ (+ (nth 1 edges) (nth 3 edges)) 2))))))

(defun vopa-feat--bar-place (fraction)
  "Screen position of FRACTION along the progress bar of the video's header line."
  (let* ((window (get-buffer-window vopa-feat--video))
         (line (with-selected-window window (format-mode-line header-line-format nil window)))
         (bar (get-text-property (next-single-property-change 0 'vopa-video-mpv-bar line)
                                 'vopa-video-mpv-bar line)))
    (vopa-feat--cell window (+ (car bar) (floor (* fraction (cdr bar)))) 0)))

(defun vopa-feat--mouse (place button)
  "Press and release mouse BUTTON (1 left, 4 wheel up, 5 wheel down) at PLACE."
  (if (vopa-feat--graphic-p)
      (vopa-feat--run "xdotool" "mousemove" (car place) (cdr place) "click" button)
    ;; xterm's SGR mouse report, as a terminal sends it.
    (let ((code (pcase button (1 0) (4 64) (5 65))))
      (vopa-feat--type (format "\e[<%d;%d;%dM" code (car place) (cdr place)))
      (when (= button 1)
        (vopa-feat--type (format "\e[<%d;%d;%dm" code (car place) (cdr place)))))))

(defun vopa-feat--type (text)
  "Type TEXT into this Emacs's terminal, from tmux."
  (vopa-feat--run "tmux" "send-keys" "-t" (getenv "TMUX_PANE") "-l" text))

(defun vopa-feat--key (key)
  "Press KEY (xdotool's name for it) in the graphical frame."
  (vopa-feat--run "xdotool" "key" key))

(defun vopa-feat--snapshot (name)
  "Save what the screen shows as NAME beside the report."
  (if (vopa-feat--graphic-p)
      (vopa-feat--run "import" "-window" "root" (vopa-feat--out (concat name ".png")))
    (let ((process-environment (cons "LD_PRELOAD" process-environment)))
      (with-temp-file (vopa-feat--out (concat name ".txt"))
        (call-process "tmux" nil t nil "capture-pane" "-e" "-p" "-t" (getenv "TMUX_PANE"))))))

;;;; Steps

(defun vopa-feat--near-p (value target tolerance)
  "Non-nil when VALUE is a number within TOLERANCE of TARGET."
  (and (numberp value) (<= (abs (- value target)) tolerance)))

(defun vopa-feat--fills-frame-p ()
  "Non-nil when the picture spans the frame's width or its height, nearly."
  (let ((size (vopa-video-mpv--session-size (vopa-feat--session))))
    (and size
         (or (> (car size) (* 0.95 (frame-inner-width)))
             ;; The echo area and tool bar take the rest of the height.
             (> (cdr size) (- (frame-inner-height) (* 2 (frame-char-height))
                              (window-pixel-top (frame-root-window))))))))

(defun vopa-feat--steps (media directory)
  "Steps for MEDIA, a 60 s video, and DIRECTORY, which holds it."
  (let ((before nil))
    `(("picture" ignore
       ,(lambda () (and (vopa-feat--get "duration" 'float)
                        (vopa-video-mpv--session-size (vopa-feat--session))
                        (or (not (vopa-feat--graphic-p))
                            (vopa-video-mpv--session-image (vopa-feat--session))
                            ;; The GPU overlay draws the picture itself once placed.
                            (vopa-video-mpv--session-gpu-place (vopa-feat--session))))))
      ("click pauses" ,(lambda () (vopa-feat--mouse (vopa-feat--picture-middle) 1))
       ,(lambda () (vopa-feat--get "pause" 'bool)))
      ("click plays" ,(lambda () (vopa-feat--mouse (vopa-feat--picture-middle) 1))
       ,(lambda () (not (vopa-feat--get "pause" 'bool))))
      ("pause again" ,(lambda () (vopa-feat--mouse (vopa-feat--picture-middle) 1))
       ,(lambda () (vopa-feat--get "pause" 'bool)))
      ("bar click seeks to 3/4"
       ,(lambda () (vopa-feat--mouse (vopa-feat--bar-place 0.75) 1))
       ,(lambda () (vopa-feat--near-p (vopa-feat--get "time-pos" 'float) 45 3)))
      ("wheel up seeks forward"
       ,(lambda ()
          (setq before (vopa-feat--get "time-pos" 'float))
          (vopa-feat--mouse (vopa-feat--picture-middle) 4))
       ,(lambda () (vopa-feat--near-p (vopa-feat--get "time-pos" 'float) (+ before 5) 1)))
      ("wheel down seeks back"
       ,(lambda ()
          (setq before (vopa-feat--get "time-pos" 'float))
          (vopa-feat--mouse (vopa-feat--picture-middle) 5))
       ,(lambda () (vopa-feat--near-p (vopa-feat--get "time-pos" 'float) (- before 5) 1)))
      ("bar after seeks" ,(lambda () (force-mode-line-update t))
       ,(lambda () (vopa-feat--snapshot "features-bar") t))
      ,@(if (vopa-feat--graphic-p)
            `(("full window"
               ,(lambda ()
                  (set-window-buffer (split-window-right) (get-buffer-create "*other*"))
                  (select-window (get-buffer-window vopa-feat--video))
                  (vopa-feat--key "f"))
               ,(lambda () (and (= (length (window-list)) 1)
                                (null (buffer-local-value 'mode-line-format vopa-feat--video)))))
              ("full window picture fills the frame" ignore
               ,(lambda ()
                  (when (vopa-feat--fills-frame-p)
                    (vopa-feat--snapshot "features-full-window")
                    t)))
              ;; What `toggle-frame-fullscreen' does to the frame, with no
              ;; window manager here to do it: the picture follows.
              ("frame grows in full window"
               ,(lambda ()
                  (setq before (frame-inner-width))
                  (set-frame-size nil 1000 700 t))
               ,(lambda ()
                  (and (> (frame-inner-width) (+ before 100)) (= (length (window-list)) 1)
                       (vopa-feat--fills-frame-p)
                       (setq before (frame-inner-width)))))
              ("full window off"
               ,(lambda () (vopa-feat--key "f"))
               ,(lambda () (and (= (length (window-list)) 2)
                                (buffer-local-value 'mode-line-format vopa-feat--video)
                                (= (frame-inner-width) before))))
              ("Video menu open"
               ,(lambda ()
                  (delete-other-windows (get-buffer-window vopa-feat--video))
                  ;; Once the picture has followed the wider window (an open
                  ;; menu holds redisplay back), F10 opens the first menu; Left
                  ;; goes round to Help, then to the Video menu before it.  The
                  ;; screenshot is taken from outside while the menu is open,
                  ;; and the menu closed.
                  (setq before
                        (start-process
                         "menu" nil "sh" "-c"
                         (format "sleep 1; xdotool key F10; sleep 0.5; xdotool key Left; sleep 0.3; xdotool key Left; sleep 1; import -window root %s; xdotool key Escape; sleep 0.2; xdotool key Escape"
                                 (shell-quote-argument (vopa-feat--out "features-menu.png"))))))
               ,(lambda () (and (not (process-live-p before))
                                (file-exists-p (vopa-feat--out "features-menu.png"))))))
          `(("Dired offers the file at point"
             ,(lambda ()
                (kill-buffer vopa-feat--video)
                (switch-to-buffer (dired-noselect directory))
                (dired-goto-file media)
                (vopa-feat--type "\ex")
                (vopa-feat--type "vopa-video-mpv-play\r")
                (run-with-timer 1 nil #'vopa-feat--type "\r"))
             ,(lambda ()
                (let ((video (cl-find-if (lambda (b) (buffer-local-value 'vopa-video-mpv--current b))
                                         (buffer-list))))
                  (when video
                    (setq vopa-feat--video video)
                    (equal (vopa-feat--get "path" 'string) media))))))))))

(defun vopa-feat--next ()
  "Run the next step, or finish."
  (if (null vopa-feat--steps)
      (progn (vopa-feat--log "done") (kill-emacs 0))
    (pcase-let ((`(,name ,action ,check) (pop vopa-feat--steps)))
      (condition-case err
          (progn (funcall action)
                 (vopa-feat--wait name check (+ (float-time) 15)))
        (error (vopa-feat--log "FAIL %s: %S" name err)
               (vopa-feat--next))))))

(defun vopa-feat--wait (name check deadline)
  "Wait for CHECK of step NAME until DEADLINE, then go on.
A CHECK that gives (fail DETAIL) fails the step at once."
  (run-with-timer
   0.2 nil
   (lambda ()
     (let ((result (condition-case err (funcall check) (error (list 'error err)))))
       (cond ((eq (car-safe result) 'fail)
              (vopa-feat--log "FAIL %s: %s" name (cadr result))
              (vopa-feat--next))
             ((and result (not (eq (car-safe result) 'error)))
              (vopa-feat--log "ok %s" name)
              (vopa-feat--next))
             ((> (float-time) deadline)
              (vopa-feat--log "FAIL %s: %S" name result)
              (vopa-feat--next))
             (t (vopa-feat--wait name check deadline)))))))

(defun vopa-feat-run (report media)
  "Play MEDIA and run the steps, writing to REPORT."
  (setq vopa-feat--report report
        vopa-feat--steps (vopa-feat--steps media (file-name-directory media)))
  (unless (vopa-feat--graphic-p)
    (xterm-mouse-mode 1))
  (when (vopa-feat--graphic-p)
    (set-frame-size nil 800 600 t))
  (setq vopa-feat--video (vopa-video-mpv-play media))
  (delete-other-windows)
  (run-with-timer 0.5 nil #'vopa-feat--next))

;;; features.el ends here
