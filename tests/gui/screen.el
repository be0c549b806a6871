;;; screen.el --- What a terminal shows of video buffers, as a new user meets them  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded by tests/gui/tmux-screen-test in `emacs -nw' inside tmux, with
;; the package's own defaults: libmpv tries its audio outputs as it would
;; for a new user, on a machine that may have no sound at all.  Steps run
;; as in features.el (one line each in the report); a screen step checks
;; what the terminal shows against what Emacs means to show:
;; - the pane, captured from outside, must not change when Emacs repaints
;;   its whole frame (`redraw-frame'): any text that reached the terminal
;;   behind Emacs's back, or that Emacs drew elsewhere than it believes,
;;   shows as a difference;
;; - the video window's header line shows what its format gives;
;; - its mode line shows the video's state, and its position where the
;;   window is as wide as the frame;
;; - its body shows only half blocks where a picture is, or the text
;;   expected in place of one.
;; Files with sound, one with sound alone and a playlist of two, and a
;; sound that Emacs plays itself.

;;; Code:

(require 'subr-x)
(load (expand-file-name "features.el" (file-name-directory (or load-file-name buffer-file-name))))
(setq vopa-video-mpv-mpv-options nil)

(defun vopa-screen--capture ()
  "The lines that the pane shows, once tmux has taken in all that Emacs wrote.
That is once two captures 0.2 s apart agree, or after 4 s."
  (let ((process-environment (cons "LD_PRELOAD" process-environment))
        (shown nil)
        (before nil))
    (dotimes (_ 20)
      (unless (and shown (equal shown before))
        (setq before shown)
        ;; A pause of the shell's, not Emacs's: no timer may redraw meanwhile.
        (call-process "sleep" nil nil nil "0.2")
        (setq shown (with-temp-buffer
                      (call-process "tmux" nil t nil "capture-pane" "-p" "-t" (getenv "TMUX_PANE"))
                      (buffer-string)))))
    (split-string shown "\n")))

(defun vopa-screen--save (name lines)
  "Keep LINES as the file NAME.txt beside the report."
  (with-temp-file (vopa-feat--out (concat name ".txt"))
    (insert (string-join lines "\n"))))

(defun vopa-screen--columns (line window)
  "The part of screen LINE inside WINDOW's columns, without trailing spaces."
  (let* ((edges (window-inside-absolute-pixel-edges window))
         (left (min (nth 0 edges) (length line)))
         (right (min (nth 2 edges) (length line))))
    (string-trim-right (substring line left right))))

(defun vopa-screen--header-fault (lines window)
  "Nil when screen LINES show WINDOW's header line as its format gives it."
  (when (buffer-local-value 'header-line-format (window-buffer window))
    (let ((shown (vopa-screen--columns (nth (nth 1 (window-absolute-pixel-edges window)) lines)
                                       window))
          (meant (string-trim-right (with-selected-window window
                                      (format-mode-line header-line-format)))))
      (cond ((not (equal shown meant))
             (format "header line shows %S, not %S" shown (substring-no-properties meant)))
            ((and (string-search "--:--" shown)
                  (vopa-video-mpv--get (buffer-local-value 'vopa-video-mpv--current
                                                           (window-buffer window))
                                       "time-pos"))
             (format "header line shows no time: %S" shown))))))

(defun vopa-screen--mode-line-fault (lines window)
  "Nil when screen LINES show, in WINDOW's mode line, what a video plays.
That is its state, whole, in any window; and its position and
duration too in a window as wide as the frame."
  (let* ((edges (window-absolute-pixel-edges window))
         (line (nth (1- (nth 3 edges)) lines))
         (shown (substring line (min (nth 0 edges) (length line)) (min (nth 2 edges) (length line)))))
    ;; After the playlist's place, if any.
    (cond ((not (string-match "(Video\\(?: [0-9]+/[0-9]+\\)? \\([A-Z][a-z]+\\)\\([ )]\\)" shown))
           (format "mode line shows no state: %S" shown))
          ((and (window-full-width-p window)
                (not (equal (match-string 1 shown) "Error"))
                (not (string-match-p " [0-9:]+/[0-9:]+[ )]" shown (match-beginning 2))))
           (format "mode line shows no position: %S" shown)))))

(defun vopa-screen--body-fault (lines window body)
  "Nil when screen LINES show BODY in WINDOW.
BODY is `picture' for rows of half blocks and spaces, else a regexp
that the rows must match."
  (let* ((edges (window-inside-absolute-pixel-edges window))
         (rows (mapcar (lambda (row) (vopa-screen--columns (nth row lines) window))
                       (number-sequence (nth 1 edges) (1- (nth 3 edges))))))
    (if (eq body 'picture)
        (let ((stray (cl-find-if-not (lambda (row) (string-match-p "\\`[ \u2580\u2584\u2588]*\\'" row))
                                     rows))
              (pictured (cl-remove-if-not (lambda (row) (string-match-p "[\u2580\u2584\u2588]" row))
                                          rows)))
          (cond (stray (format "text in the picture: %S" stray))
                ((null pictured) "no picture")
                (t (vopa-screen--centring-fault rows window))))
      ;; Text wraps at spaces, which end the rows.
      (unless (string-match-p body (string-join rows " "))
        (format "no %S in the window: %S" body rows)))))

(defun vopa-screen--centring-fault (rows window)
  "Nil when the picture on ROWS, WINDOW's, is centred there, give or take a cell.
ROWS are WINDOW's body rows; the outermost cells drawn with something
other than a space are taken for the picture's edges."
  (let* ((pictured (cl-remove-if-not (lambda (row) (string-match-p "[^ ]" row)) rows))
         (left (apply #'min (mapcar (lambda (row) (string-match "[^ ]" row)) pictured)))
         (right (- (window-body-width window) (apply #'max (mapcar #'length pictured))))
         (top (cl-position-if (lambda (row) (string-match-p "[^ ]" row)) rows))
         (bottom (- (length rows) 1 (cl-position-if (lambda (row) (string-match-p "[^ ]" row))
                                                     rows :from-end t))))
    ;; The last column stays free, as a full line would be cut.
    (unless (and (<= (abs (- left (1- right))) 2) (<= (abs (- top bottom)) 1))
      (format "picture not centred in %s: %d columns left of it, %d right, %d rows above, %d below"
              window left right top bottom))))

(defun vopa-screen--differences (before after)
  "Rows in which the screen lines BEFORE and AFTER differ, as (ROW BEFORE AFTER)."
  (cl-loop for row from 0
           for a in before
           for b = (nth row after)
           unless (equal a b) collect (list row a b)))

(defun vopa-screen--check (name windows)
  "Check the screen, saved as NAME-*.txt; nil when right, else (fail DETAIL).
WINDOWS is a list of (WINDOW . BODY) for `vopa-screen--body-fault'."
  (redisplay t)
  (let ((shown (vopa-screen--capture)))
    (redraw-frame)
    (redisplay t)
    (let* ((repainted (vopa-screen--capture))
           (faults (delq nil
                         (append
                          (let ((moved (vopa-screen--differences shown repainted)))
                            (and moved
                                 (list (format "%d rows change when Emacs repaints them, first %S"
                                               (length moved) (car moved)))))
                          (mapcan (lambda (entry)
                                    (list (vopa-screen--header-fault shown (car entry))
                                          (vopa-screen--mode-line-fault shown (car entry))
                                          (vopa-screen--body-fault shown (car entry) (cdr entry))))
                                  windows)))))
      (vopa-screen--save (concat name "-shown") shown)
      (vopa-screen--save (concat name "-repainted") repainted)
      (and faults (list 'fail (string-join faults "; "))))))

(defun vopa-screen--step (name windows)
  "A step that checks the screen as NAME, WINDOWS a function giving them."
  `(,name ignore ,(lambda () (or (vopa-screen--check name (funcall windows)) t))))

(defun vopa-screen--video-window ()
  "The window of the video under test, with a picture expected."
  (list (cons (get-buffer-window vopa-feat--video) 'picture)))

(defun vopa-screen--play (source)
  "Play SOURCE in place of the video under test, alone in the frame."
  (kill-buffer vopa-feat--video)
  (setq vopa-feat--video (vopa-video-mpv-play source))
  (delete-other-windows))

(defun vopa-screen--played-p (seconds)
  "Non-nil once the video under test shows a picture and has played SECONDS."
  (and (vopa-video-mpv--session-size (vopa-feat--session))
       (> (or (vopa-feat--get "time-pos" 'float) 0) seconds)))

(defvar vopa-screen--messages-seen 0
  "Where in *Messages* the messages of the step now running begin.")

(defun vopa-screen--no-error-said ()
  "Nil when *Messages* says since the step began that nothing could not be played.
Else (fail DETAIL)."
  (with-current-buffer "*Messages*"
    (save-excursion
      (goto-char vopa-screen--messages-seen)
      (and (re-search-forward "^.*Cannot play.*$" nil t)
           (list 'fail (match-string 0))))))

(defun vopa-screen--pause-step (name)
  "A step NAME that pauses the video under test with its key, as a user would.
It is done once the pause has been shown for a second."
  (let ((since nil))
    `(,name
      ,(lambda () (setq since (float-time)) (vopa-feat--type " "))
      ,(lambda () (and (vopa-feat--get "pause" 'bool) (> (float-time) (+ since 1)))))))

(defvar vopa-screen--held nil
  "Events of the video under test held back for the package's next poll.")

(defvar vopa-screen--after-end nil
  "Where the package is after the first end of file: `held', then `handed'.
`held' once the end was handed over alone, the events after it held
back; `handed' once the next poll handed those over too.")

(defun vopa-screen--values-after-end (events session)
  "Around `vopa-video-mpv--events' (EVENTS) for SESSION: those after an end later.
The package then shows the end before the values that go with it,
which come at its next poll."
  (let* ((batch (append vopa-screen--held (funcall events session)))
         (end (and (null vopa-screen--after-end)
                   (cl-position 'end-file batch :key (lambda (event) (plist-get event :event))))))
    (cond (end
           (setq vopa-screen--after-end 'held
                 vopa-screen--held (nthcdr (1+ end) batch))
           (seq-take batch (1+ end)))
          (t
           (when vopa-screen--after-end
             (setq vopa-screen--after-end 'handed))
           (setq vopa-screen--held nil)
           batch))))

(defun vopa-screen--steps (media)
  "The steps, MEDIA the directory of the files with sound that they play."
  (let ((file (lambda (name) (expand-file-name name media)))
        (since nil))
    `(("sound: playing" ignore ,(lambda () (vopa-screen--played-p 2)))
      ,(vopa-screen--pause-step "sound: paused")
      ,(vopa-screen--step "sound-screen" #'vopa-screen--video-window)
      ;; Playing on with the next audio track: outputs are tried again.
      ("next audio track"
       ,(lambda () (setq since (float-time)) (vopa-feat--type " #"))
       ,(lambda () (and (not (vopa-feat--get "pause" 'bool))
                        (null (vopa-video-mpv--session-sound-opening (vopa-feat--session)))
                        (> (float-time) (+ since 1)))))
      ,(vopa-screen--pause-step "next audio track: paused")
      ,(vopa-screen--step "next-track-screen" #'vopa-screen--video-window)
      ;; Sound alone: played, or said that it cannot be where no output opens.
      ;; An end's values come after it, as on a busy machine.
      ("audio only: shown"
       ,(lambda ()
          (advice-add 'vopa-video-mpv--events :around #'vopa-screen--values-after-end)
          (vopa-screen--play (funcall file "song.mp3")))
       ,(lambda () (or (and (vopa-video-mpv--session-error (vopa-feat--session))
                            (eq vopa-screen--after-end 'handed))
                       (> (or (vopa-feat--get "time-pos" 'float) 0) 1))))
      ,(vopa-screen--step "audio-only-screen"
                          (lambda () (list (cons (get-buffer-window vopa-feat--video)
                                                 "audio only\\|Cannot play .*song\\.mp3: audio output initialization failed"))))
      ;; A file with sound that played to its end, then the next.  A sound
      ;; of Emacs's own comes between: done, it lets ALSA write again.
      ("playlist: next file"
       ,(lambda ()
          (advice-remove 'vopa-video-mpv--events #'vopa-screen--values-after-end)
          (setq vopa-screen--messages-seen (with-current-buffer "*Messages*" (point-max)))
          (vopa-screen--play (list (funcall file "short.mkv") (funcall file "clip.mkv")))
          (ignore-errors (play-sound-file (funcall file "beep.wav") 0)))
       ,(lambda () (and (eql (vopa-feat--get "playlist-pos" 'int) 1) (vopa-screen--played-p 1))))
      ("playlist: no error said" ignore ,(lambda () (or (vopa-screen--no-error-said) t)))
      ,(vopa-screen--pause-step "playlist: paused")
      ,(vopa-screen--step "playlist-screen" #'vopa-screen--video-window)
      ;; Side by side, each picture as wide as its window allows: the
      ;; left window's divider takes a column that its centre counts.
      ("side by side"
       ,(lambda () (setq since (float-time)) (vopa-feat--type "\C-x3"))
       ,(lambda () (and (= (length (get-buffer-window-list vopa-feat--video)) 2)
                        (> (float-time) (+ since 1)))))
      ,(vopa-screen--step "side-by-side-screen"
                          (lambda () (mapcar (lambda (window) (cons window 'picture))
                                             (get-buffer-window-list vopa-feat--video))))
      ("one window again" ,(lambda () (delete-other-windows)) ,(lambda () t))
      ;; Windows of three shapes, the video in each, sized for the smallest.
      ("split windows"
       ,(lambda () (setq since (float-time)) (vopa-feat--type "\C-x2\C-x3\C-x2"))
       ,(lambda () (and (= (length (get-buffer-window-list vopa-feat--video)) 4)
                        (> (float-time) (+ since 1)))))
      ,(vopa-screen--step "split-screen"
                          (lambda () (mapcar (lambda (window) (cons window 'picture))
                                             (get-buffer-window-list vopa-feat--video))))
      ;; A terminal of the common size, its halves too narrow for the
      ;; whole name and the state: the name gives way.
      ("80 columns, side by side"
       ,(lambda ()
          (setq since (float-time))
          (delete-other-windows)
          (vopa-feat--run "tmux" "resize-window" "-t" (getenv "TMUX_PANE") "-x" 80 "-y" 24)
          (vopa-feat--type "\C-x3"))
       ,(lambda () (and (= (frame-width) 80)
                        (= (length (get-buffer-window-list vopa-feat--video)) 2)
                        (> (float-time) (+ since 1)))))
      ,(vopa-screen--step "80-columns-screen"
                          (lambda () (mapcar (lambda (window) (cons window 'picture))
                                             (get-buffer-window-list vopa-feat--video)))))))

(defun vopa-screen-run (report media)
  "Play MEDIA, a video with sound, and run the steps, writing to REPORT.
The other files that they play are beside MEDIA."
  (setq vopa-feat--report report
        vopa-feat--steps (vopa-screen--steps (file-name-directory media)))
  (setq vopa-feat--video (vopa-video-mpv-play media))
  (delete-other-windows)
  (run-with-timer 0.5 nil #'vopa-feat--next))

;;; screen.el ends here
