;;; compare.el --- The Emacs side of bench/compare  -*- lexical-binding: t; -*-

;;; Commentary:
;; Each entry point measures one route in this Emacs and writes its
;; figures as JSON to a file, then leaves Emacs: bench/compare starts one
;; Emacs per measurement (batch, graphical under Xvfb, or -nw under tmux)
;; and reads the file.  The package is used as a user has it: its
;; options, its commands, whatever display methods it offers.

;;; Code:

(require 'cl-lib)
(require 'json)
(require 'vopa-video-mpv)

(declare-function vopa-video-mpv--native-create "ext:vopa-video-mpv-module")
(declare-function vopa-video-mpv--native-destroy "ext:vopa-video-mpv-module")
(declare-function vopa-video-mpv--native-command "ext:vopa-video-mpv-module")
(declare-function vopa-video-mpv--native-get-property "ext:vopa-video-mpv-module")
(declare-function vopa-video-mpv--native-poll-events "ext:vopa-video-mpv-module")
(declare-function vopa-video-mpv--native-frame-ready-p "ext:vopa-video-mpv-module")
(declare-function vopa-video-mpv--native-render-ppm "ext:vopa-video-mpv-module")
(declare-function vopa-video-mpv--native-gpu-available-p "ext:vopa-video-mpv-module")
(declare-function vopa-video-mpv--native-gpu-frame-count "ext:vopa-video-mpv-module")

(defvar compare--out nil "File that receives this run's figures.")

;; The package saves where each file was left; this run's files are gone
;; when it ends, so their positions go to its temporary directory too.
(defvar vopa-video-mpv-resume)
(defvar vopa-video-mpv-resume-directory)
(setq vopa-video-mpv-resume-directory (expand-file-name "watch-later/" temporary-file-directory))

(defun compare--finish (figures)
  "Write FIGURES, an alist, to `compare--out' and leave Emacs."
  (with-temp-file compare--out (insert (json-encode figures)))
  (kill-emacs 0))

(defun compare--fail (error)
  "Report ERROR as this run's figures."
  (compare--finish `((error . ,(error-message-string error)))))

(defmacro compare--guard (&rest body)
  "Run BODY; on an error, report it and leave Emacs."
  `(condition-case err (progn ,@body) (error (compare--fail err))))

;;;; Clocks

(defun compare--ticks (file)
  "User plus system CPU ticks in the /proc stat FILE."
  (with-temp-buffer
    (insert-file-contents file)
    ;; The command name may hold spaces: the fields start after its ")".
    (goto-char (point-max))
    (search-backward ")")
    (let ((fields (split-string (buffer-substring (+ 2 (point)) (line-end-position)))))
      (+ (string-to-number (nth 11 fields)) (string-to-number (nth 12 fields))))))

(defun compare--cpu ()
  "CPU seconds so far of Emacs's main thread and of the whole process."
  (let ((hz (string-to-number (or (getenv "COMPARE_CLK_TCK") "100"))))
    (cons (/ (compare--ticks (format "/proc/%d/task/%d/stat" (emacs-pid) (emacs-pid))) (float hz))
          (/ (compare--ticks (format "/proc/%d/stat" (emacs-pid))) (float hz)))))

(defun compare--rss-mb ()
  "Resident memory of this Emacs in MB."
  (with-temp-buffer
    (insert-file-contents "/proc/self/status")
    (re-search-forward "^VmRSS:[ \t]+\\([0-9]+\\)")
    (/ (string-to-number (match-string 1)) 1024.0)))

;;;; Players and the route without a module

(defun compare--mpv-options (&rest extra)
  "Options of a libmpv player of this benchmark, with EXTRA pairs first."
  (append extra '(("ao" . "null") ("loop-file" . "inf"))))

(defun compare--ffmpeg-input (source)
  "Input arguments of ffmpeg for SOURCE, a file or an av://lavfi: source."
  (if (string-prefix-p "av://lavfi:" source)
      (list "-f" "lavfi" "-i" (substring source (length "av://lavfi:")))
    (list "-stream_loop" "-1" "-i" source)))

(defun compare--ffmpeg (source real-time on-frame)
  "Start ffmpeg writing SOURCE as a PPM stream; call ON-FRAME with each frame.
REAL-TIME non-nil reads the input at its own pace (-re).  Each frame
reaches ON-FRAME as one unibyte string, header included."
  ;; Emacs reads 4 KB at a time by default: a frame would take hundreds
  ;; of reads.  Whoever takes this route raises it.
  (setq read-process-output-max (* 1024 1024))
  (let* ((buffer (generate-new-buffer " *ffmpeg frames*"))
         (process
          (make-process
           :name "ffmpeg" :buffer buffer :coding 'binary :noquery t
           :connection-type 'pipe :stderr (get-buffer-create " *ffmpeg errors*")
           :command (append '("ffmpeg" "-nostdin" "-loglevel" "error")
                            (and real-time '("-re"))
                            (compare--ffmpeg-input source)
                            '("-an" "-f" "image2pipe" "-vcodec" "ppm" "-"))
           :filter (lambda (process chunk) (compare--split process chunk on-frame)))))
    (with-current-buffer buffer (set-buffer-multibyte nil))
    process))

(defun compare--split (process chunk on-frame)
  "Append CHUNK to PROCESS's buffer and hand each whole PPM frame to ON-FRAME."
  (let ((buffer (process-buffer process)))
    (when (buffer-live-p buffer)
      (with-current-buffer buffer
        (goto-char (point-max))
        (insert chunk)
        (let (end)
          (while (progn
                   (goto-char (point-min))
                   (and (looking-at "P6[ \t\n]+\\([0-9]+\\)[ \t\n]+\\([0-9]+\\)[ \t\n]+255[ \t\n]")
                        (<= (setq end (+ (match-end 0)
                                         (* 3 (string-to-number (match-string 1))
                                            (string-to-number (match-string 2)))))
                            (point-max))))
            (let ((frame (buffer-substring-no-properties (point-min) end)))
              (delete-region (point-min) end)
              (funcall on-frame frame))))))))

(defun compare--stop-ffmpeg (process)
  "End PROCESS and its buffer."
  (let ((buffer (process-buffer process)))
    (delete-process process)
    (when (buffer-live-p buffer) (kill-buffer buffer))))

;;;; Frames into Lisp (batch)

(defun compare--count-window (warm seconds step count)
  "Call STEP until WARM + SECONDS pass; return COUNT's gain in the last SECONDS.
COUNT returns the frames so far.  Also return the garbage collections:
\(FRAMES . GCS)."
  (let ((start (+ (float-time) warm)) (base nil) (gcs nil))
    (while (< (float-time) (+ start seconds))
      (when (and (not base) (>= (float-time) start))
        (setq base (funcall count) gcs gcs-done))
      (funcall step))
    (cons (- (funcall count) (or base 0)) (- gcs-done (or gcs gcs-done)))))

(defun compare-into-lisp (route source warm seconds out)
  "Count the frames of SOURCE that ROUTE gets into Lisp in SECONDS after WARM.
ROUTE is `render-ppm' (frame-ready-p then render-ppm), `ring' (the
package's background ring, pictures made as the package makes them)
or `ffmpeg' (a PPM stream into a process filter).  Write the figures
to OUT."
  (setq compare--out out)
  (compare--guard
   (let* ((frames 0)
          (result
           (pcase route
             ('render-ppm (compare--render-ppm-route source warm seconds (lambda () (cl-incf frames))))
             ('ring (compare--ring-route source warm seconds))
             ('ffmpeg (let* ((process (compare--ffmpeg source nil (lambda (_) (cl-incf frames)))))
                        (prog1 (compare--count-window
                                warm seconds (lambda () (accept-process-output process 0.01))
                                (lambda () frames))
                          (compare--stop-ffmpeg process)))))))
     (compare--finish `((fps . ,(/ (car result) (float seconds)))
                        (gcs . ,(/ (cdr result) (float seconds))))))))

(defun compare--render-ppm-route (source warm seconds count)
  "Render SOURCE's frames with frame-ready-p and render-ppm; COUNT each one.
Count over SECONDS after WARM."
  (vopa-video-mpv--load-module)
  (let ((player (vopa-video-mpv--native-create
                 (compare--mpv-options '("speed" . "100") '("framedrop" . "no"))))
        (frames 0) width height)
    (unwind-protect
        (progn
          (vopa-video-mpv--native-command player (list "loadfile" source))
          (compare--count-window
           warm seconds
           (lambda ()
             (vopa-video-mpv--native-poll-events player)
             (unless width
               (let ((w (vopa-video-mpv--native-get-property player "dwidth" 'int))
                     (h (vopa-video-mpv--native-get-property player "dheight" 'int)))
                 (when (and w h (> w 0)) (setq width w height h))))
             (if (and width (vopa-video-mpv--native-frame-ready-p player)
                      (vopa-video-mpv--native-render-ppm player width height))
                 (progn (cl-incf frames) (funcall count))
               (sleep-for 0.001)))
           (lambda () frames)))
      (vopa-video-mpv--native-destroy player))))

(defun compare--ring-route (source warm seconds)
  "Play SOURCE in a video buffer with the ring and no cap; count its pictures.
Count over SECONDS after WARM.
The buffer gets the video's own size, as a window of that size would."
  (let* ((vopa-video-mpv-mpv-options (compare--mpv-options '("speed" . "100") '("framedrop" . "no")))
         (vopa-video-mpv-display-method 'ring)
         (vopa-video-mpv-ring-fps nil)
         (vopa-video-mpv-refresh-interval 0.001)
         (pictures 0)
         (counter (lambda (&rest _) (cl-incf pictures)))
         (buffer (vopa-video-mpv-play source)))
    (advice-add 'create-image :after counter)
    (unwind-protect
        (with-current-buffer buffer
          (compare--size-to-video buffer)
          (compare--count-window warm seconds (lambda () (sleep-for 0.001)) (lambda () pictures)))
      (advice-remove 'create-image counter)
      (kill-buffer buffer))))

(defun compare--size-to-video (buffer)
  "Wait until BUFFER's video has a size, then give its picture that size."
  (let ((session (buffer-local-value 'vopa-video-mpv--current buffer))
        (end (+ (float-time) 10)))
    (while (and (not (vopa-video-mpv--session-video session)) (< (float-time) end))
      (sleep-for 0.005))
    (vopa-video-mpv--resize session (or (vopa-video-mpv--session-video session)
                                        (error "No video size came")))))

;;;; Shown on a frame (graphical or terminal)

(defvar compare--watched nil "Buffer whose new pictures are counted.")
(defvar compare--watched-tick nil "Its modification tick at the last redisplay.")
(defvar compare--shown 0 "Redisplays that found a new picture in the watched buffer.")

(defun compare--before-redisplay (&rest _)
  "Count this redisplay if the watched buffer has a picture not shown yet."
  (when (buffer-live-p compare--watched)
    (let ((tick (buffer-modified-tick compare--watched)))
      (unless (eql tick compare--watched-tick)
        (setq compare--watched-tick tick)
        (when (compare--has-picture-p compare--watched)
          (cl-incf compare--shown))))))

(defun compare--has-picture-p (buffer)
  "Non-nil when BUFFER has an image or half-block cells to show."
  (with-current-buffer buffer
    (or (get-text-property (point-min) 'display)
        (next-single-property-change (point-min) 'display)
        (save-excursion (goto-char (point-min)) (search-forward "\u2580" nil t)))))

(defun compare--watch (buffer)
  "Count the redisplays that find a new picture in BUFFER."
  (setq compare--watched buffer compare--watched-tick (buffer-modified-tick buffer) compare--shown 0))

(add-function :before pre-redisplay-function #'compare--before-redisplay)

(defun compare--fit-window (width height then)
  "Make the selected window's body WIDTH x HEIGHT pixels, then call THEN.
Frames resize asynchronously: look again until it fits or 5 s pass."
  (let ((frame (selected-frame)) (tries 0))
    (cl-labels ((try ()
                  (let ((dw (- width (window-body-width nil t)))
                        (dh (- height (window-body-height nil t))))
                    (if (or (and (= dw 0) (= dh 0)) (> (cl-incf tries) 25))
                        (funcall then (and (= dw 0) (= dh 0)))
                      (set-frame-size frame (+ (frame-text-width frame) dw)
                                      (+ (frame-text-height frame) dh) t)
                      (run-with-timer 0.2 nil #'try)))))
      (try))))

(defun compare--when-started (width height then)
  "Once Emacs has started, fit the window's body to WIDTH x HEIGHT; call THEN.
THEN gets whether the window fits (t on a terminal, where it stays as
it is).  An error in THEN is reported as this run's figures."
  (add-hook 'window-setup-hook
            (lambda ()
              (run-with-timer
               0.3 nil
               (lambda ()
                 (compare--guard
                  (if (display-graphic-p)
                      (compare--fit-window
                       width height (lambda (fits) (compare--guard (funcall then fits))))
                    (funcall then t))))))))

(defun compare--bare-frame ()
  "A frame with nothing around the picture but the mode line and echo area."
  (menu-bar-mode -1)
  (when (fboundp 'tool-bar-mode) (tool-bar-mode -1))
  (when (fboundp 'scroll-bar-mode) (scroll-bar-mode -1))
  (when (fboundp 'set-fringe-mode) (set-fringe-mode 0))
  (setq inhibit-startup-screen t frame-resize-pixelwise t window-resize-pixelwise t))

(defun compare--gpu-frames (buffer)
  "Frames that the overlay of BUFFER's player drew so far, or nil."
  (let ((session (buffer-local-value 'vopa-video-mpv--current buffer)))
    (and session (eq (vopa-video-mpv--session-method session) 'gpu)
         (fboundp 'vopa-video-mpv--native-gpu-frame-count)
         (vopa-video-mpv--native-gpu-frame-count (vopa-video-mpv--session-player session)))))

(defun compare-shown (route source width height warm seconds out)
  "Show SOURCE by ROUTE on this frame; count what reaches the screen.
ROUTE is a value of `vopa-video-mpv-display-method' (the package) or
`ffmpeg' (each PPM frame of ffmpeg's stream made an image with
`create-image').  The window's body is made WIDTH x HEIGHT (on a
terminal it stays as it is).  Count over SECONDS after WARM and
write the figures to OUT."
  (setq compare--out out)
  (compare--bare-frame)
  (compare--when-started width height
                         (lambda (fits)
                           (unless fits (error "The window could not be sized"))
                           (compare--shown-start route source warm seconds))))

(defun compare--shown-start (route source warm seconds)
  "Start ROUTE on SOURCE; take figures after WARM and WARM + SECONDS."
  (let* ((received 0)
         (process nil)
         (buffer
          (if (eq route 'ffmpeg)
              (let ((buffer (get-buffer-create "*ffmpeg video*")))
                (switch-to-buffer buffer)
                (setq process (compare--ffmpeg source t
                                               (lambda (frame)
                                                 (cl-incf received)
                                                 (compare--show-ppm buffer frame))))
                buffer)
            (when (and (eq route 'gpu) (not (vopa-video-mpv--call-with-module
                                              #'vopa-video-mpv--native-gpu-available-p)))
              (compare--finish '((unavailable . t))))
            (let ((vopa-video-mpv-display-method route)
                  (vopa-video-mpv-mpv-options (compare--mpv-options)))
              (vopa-video-mpv-play source))))
         (start nil))
    (compare--watch buffer)
    (cl-labels ((snapshot ()
                  (list (float-time) (compare--cpu) compare--shown received
                        (compare--gpu-frames buffer)
                        (compare--drops buffer))))
      (run-with-timer warm nil (lambda () (setq start (snapshot))))
      (run-with-timer
       (+ warm seconds) nil
       (lambda ()
         (compare--guard
          (let* ((end (snapshot))
                 (time (- (nth 0 end) (nth 0 start)))
                 (rate (lambda (i) (and (nth i end) (nth i start)
                                        (/ (- (nth i end) (nth i start)) time)))))
            (when process (compare--stop-ffmpeg process))
            (compare--finish
             `((shown . ,(funcall rate 2))
               (received . ,(and process (funcall rate 3)))
               (overlay . ,(funcall rate 4))
               (dropped . ,(funcall rate 5))
               (main-cpu . ,(/ (- (car (nth 1 end)) (car (nth 1 start))) time))
               (process-cpu . ,(/ (- (cdr (nth 1 end)) (cdr (nth 1 start))) time)))))))))))

(defun compare--drops (buffer)
  "Frames that BUFFER's player dropped so far, or nil."
  (let ((session (and (buffer-live-p buffer) (buffer-local-value 'vopa-video-mpv--current buffer))))
    (and session (vopa-video-mpv--get session "frame-drop-count" 'int))))

(defun compare--show-ppm (buffer frame)
  "Show the PPM FRAME in BUFFER, as a user's own code would."
  (with-current-buffer buffer
    (let ((old (get-text-property (point-min) 'display))
          (inhibit-read-only t))
      (erase-buffer)
      (insert (propertize "*" 'display (create-image frame 'pbm t)))
      ;; Without this, Emacs's image cache would keep every frame for minutes.
      (when old (image-flush old t)))))

;;;; Start-up and memory (graphical)

(defun compare--wait (predicate timeout)
  "Redisplay and wait until PREDICATE gives non-nil or TIMEOUT seconds pass."
  (let ((end (+ (float-time) timeout)))
    (while (and (not (funcall predicate)) (< (float-time) end))
      (sit-for 0.001))
    (funcall predicate)))

(defvar compare--overlay-base nil
  "The overlay's frame count before it was first placed and shown, or nil.")

(defun compare--note-overlay-shown (place session &rest args)
  "Call PLACE with SESSION and ARGS; note the frame count if this shows the overlay.
The module counts the frames it drew and those it skipped while
hidden: the first shown is the first counted after placing."
  (let* ((count (vopa-video-mpv--native-gpu-frame-count (vopa-video-mpv--session-player session)))
         (placed (apply place session args)))
    (when (and placed (car (last args)) (not compare--overlay-base))
      (setq compare--overlay-base count))
    placed))

(defun compare--overlay-drew-p (buffer)
  "Non-nil when BUFFER's overlay drew a frame since it was first shown."
  (let ((count (compare--gpu-frames buffer)))
    (and count compare--overlay-base (> count compare--overlay-base))))

(defun compare--first-picture (route source)
  "Seconds from starting SOURCE by ROUTE to the first redisplay showing it."
  (let* ((process nil) (buffer nil)
         (start (float-time)))
    (if (eq route 'ffmpeg)
        (progn
          (setq buffer (get-buffer-create "*ffmpeg video*"))
          (switch-to-buffer buffer)
          (compare--watch buffer)
          (setq process (compare--ffmpeg source t (lambda (frame) (compare--show-ppm buffer frame)))))
      ;; Every run opens the file for the first time, as the ffmpeg route does.
      (setq compare--overlay-base nil)
      (advice-add 'vopa-video-mpv--gpu-place :around #'compare--note-overlay-shown)
      (setq buffer (let ((vopa-video-mpv-mpv-options (compare--mpv-options))
                         (vopa-video-mpv-resume nil))
                     (vopa-video-mpv-play source)))
      (compare--watch buffer))
    (unwind-protect
        (and (compare--wait (lambda () (or (> compare--shown 0) (compare--overlay-drew-p buffer)))
                            10)
             (- (float-time) start))
      (advice-remove 'vopa-video-mpv--gpu-place #'compare--note-overlay-shown)
      (when process (compare--stop-ffmpeg process))
      (kill-buffer buffer)
      (sit-for 0.05))))

(defun compare-startup (sources reps width height out)
  "Time SOURCES' first pictures, REPS times each, through the package and ffmpeg.
Routes and sources are interleaved.  The window's body is WIDTH x
HEIGHT.  Write the times in ms to OUT."
  (setq compare--out out)
  (compare--bare-frame)
  (compare--when-started
   width height
   (lambda (_)
     (let ((times nil))
       (dotimes (_ reps)
         (dolist (source sources)
           (dolist (route '(package ffmpeg))
             (let ((seconds (compare--first-picture route source))
                   (key (format "%s %s" route source)))
               (push (and seconds (* 1000 seconds))
                     (alist-get key times nil nil #'equal))))))
       (compare--finish times)))))

(defun compare-memory (source width height seconds out)
  "Resident memory while the package plays SOURCE for SECONDS, and after.
The window's body is WIDTH x HEIGHT.  Write the figures in MB to OUT."
  (setq compare--out out)
  (compare--bare-frame)
  (compare--when-started
   width height
   (lambda (_)
     (let* ((before (progn (garbage-collect) (compare--rss-mb)))
            (vopa-video-mpv-mpv-options (compare--mpv-options))
            (buffer (vopa-video-mpv-play source))
            (peak 0) (end (+ (float-time) seconds)))
       (while (< (float-time) end)
         (sit-for 0.5)
         (setq peak (max peak (compare--rss-mb))))
       (let ((playing (compare--rss-mb)))
         (kill-buffer buffer)
         (garbage-collect)
         (sit-for 2)
         (compare--finish `((before . ,before) (peak . ,peak) (playing . ,playing)
                            (after . ,(compare--rss-mb)))))))))

(provide 'compare)
;;; compare.el ends here
