;;; gpu-test.el --- GPU players in a real Emacs on a real X server  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded by tests/gui/gpu-test, which runs it in a graphical GTK Emacs
;; under Xvfb (tag `gui'), in the same with EGL finding no driver (tag
;; `no-driver'), and in `emacs -nw' and `emacs --batch' on that display
;; (tag `no-window').  `gpu-test-main' runs the tests of one tag, writes
;; ERT's report to a file and leaves Emacs with 0 when all passed.

;;; Code:

(require 'vopa-test-helpers)

(defconst gpu-test-source "av://lavfi:testsrc=size=320x240:rate=30,format=rgb24"
  "A source whose frames the software and OpenGL renderers draw alike.")

(defun gpu-test-create (&rest options)
  "Make a GPU player with `vopa-test-options' and OPTIONS (an alist)."
  (vopa-video-mpv--native-create-gpu (append vopa-test-options (car options))))

(defmacro gpu-test-with-gpu (binding &rest body)
  "Bind (VAR OPTIONS) to a new GPU player for BODY, destroyed afterwards."
  (declare (indent 1))
  (let ((var (car binding)))
    `(let ((,var (gpu-test-create ,(cadr binding))))
       (unwind-protect (progn (should ,var) ,@body)
         (when ,var (vopa-video-mpv--native-destroy ,var))))))

(defun gpu-test-settled-count (player)
  "PLAYER's frame count once it has been above 0 and unchanged for 0.5 s."
  (let ((last -1) (since (float-time)))
    (vopa-test-wait
     (lambda ()
       (let ((count (vopa-video-mpv--native-gpu-frame-count player)))
         (unless (eql count last)
           (setq last count since (float-time)))
         (and (> count 0) (> (- (float-time) since) 0.5) count)))
     20)))

(defun gpu-test-bytes (file)
  "FILE's contents as a unibyte string."
  (with-temp-buffer
    (set-buffer-multibyte nil)
    (insert-file-contents-literally file)
    (buffer-string)))

(defun gpu-test-overlay-windows ()
  "Number of the overlay's X windows on the screen."
  (with-temp-buffer
    (call-process "xwininfo" nil t nil "-root" "-tree")
    (count-matches "\"vopa-video-mpv overlay\"" (point-min) (point-max))))

(defun gpu-test-driver-threads ()
  "Number of this Emacs's threads that are Mesa llvmpipe's rasterisers."
  (let ((count 0))
    (dolist (task (directory-files "/proc/self/task" t "\\`[0-9]+\\'"))
      (with-temp-buffer
        (ignore-errors (insert-file-contents (expand-file-name "comm" task)))
        (when (looking-at "llvmpipe-")
          (setq count (1+ count)))))
    count))

(defun gpu-test-software-works ()
  "Non-nil when a software player renders a TIFF of its paused frame."
  (vopa-test-with-player (player '(("pause" . "yes")))
    (should (eql (vopa-video-mpv--native-command player (list "loadfile" gpu-test-source)) 0))
    (vopa-test-wait (lambda () (vopa-video-mpv--native-frame-ready-p player)) 20)
    (vopa-video-mpv--native-render-tiff player 32 24)))

(ert-deftest gpu-test-snapshot-equals-software-render ()
  "A GPU snapshot holds exactly the software player's pixels, upright."
  :tags '(gui)
  (let ((dir (make-temp-file "vopa-gpu" t)))
    (unwind-protect
        (gpu-test-with-gpu (gpu '(("pause" . "yes")))
          (vopa-test-with-player (sw '(("pause" . "yes")))
            (dolist (player (list gpu sw))
              (should (eql (vopa-video-mpv--native-command player (list "loadfile" gpu-test-source)) 0)))
            (should (vopa-test-wait (lambda () (vopa-video-mpv--native-frame-ready-p sw)) 20))
            (let ((gpu-file (expand-file-name "gpu.tif" dir))
                  (sw-file (expand-file-name "sw.tif" dir))
                  count)
              (should (gpu-test-settled-count gpu))
              ;; Never placed: the snapshot needs no window on screen.
              (should (eq (vopa-video-mpv--native-gpu-snapshot-tiff-file gpu gpu-file 320 240) t))
              ;; libmpv asks once for a redraw at a size it has not drawn
              ;; at before, which the hidden overlay takes as a skipped
              ;; frame; the snapshots themselves count nothing.
              (setq count (gpu-test-settled-count gpu))
              (dotimes (_ 3)
                (should (eq (vopa-video-mpv--native-gpu-snapshot-tiff-file gpu gpu-file 320 240) t)))
              (should (eql (gpu-test-settled-count gpu) count))
              (should (eq (vopa-video-mpv--native-render-tiff-file sw sw-file 320 240) t))
              (should (equal (gpu-test-bytes gpu-file) (gpu-test-bytes sw-file)))
              (let ((big (expand-file-name "big.tif" dir)))
                (should (eq (vopa-video-mpv--native-gpu-snapshot-tiff-file gpu big 4096 4096) t))
                (should (= (file-attribute-size (file-attributes big)) (+ 128 (* 4096 4096 3)))))
              (dolist (size '((4097 1) (0 10) (10 0) (1 4097) (-1 5)))
                (should-not (vopa-video-mpv--native-gpu-snapshot-tiff-file
                             gpu (expand-file-name "no.tif" dir) (car size) (cadr size))))
              (should-not (file-exists-p (expand-file-name "no.tif" dir))))))
      (delete-directory dir t))))

(ert-deftest gpu-test-players-refuse-the-other-kind ()
  "Software functions refuse a GPU player; GPU functions refuse a software one."
  :tags '(gui)
  (gpu-test-with-gpu (gpu)
    (vopa-test-with-player (sw)
      (should (eq (vopa-video-mpv--native-gpu-redraw gpu) t))
      (should (integerp (vopa-video-mpv--native-gpu-frame-count gpu)))
      (dolist (call '((vopa-video-mpv--native-frame-ready-p)
                      (vopa-video-mpv--native-render-ppm 32 24)
                      (vopa-video-mpv--native-render-tiff 32 24)
                      (vopa-video-mpv--native-render-tiff-file "/tmp/vopa-gpu-no.tif" 32 24)
                      (vopa-video-mpv--native-render-raw 32 24 nil)
                      (vopa-video-mpv--native-async-start "/tmp/vopa-gpu-no" 32 24 30)))
        (should-not (apply (car call) gpu (cdr call))))
      (should-not (vopa-video-mpv--native-gpu-redraw sw))
      (should (eql (vopa-video-mpv--native-gpu-frame-count sw) 0))
      (should-not (vopa-video-mpv--native-gpu-snapshot-tiff-file sw "/tmp/vopa-gpu-no.tif" 32 24))
      (should-not (file-exists-p "/tmp/vopa-gpu-no.tif"))
      ;; Both kinds share the control functions.
      (should (eql (vopa-video-mpv--native-command gpu '("set" "pause" "yes")) 0)))))

(ert-deftest gpu-test-destroy-leaves-nothing-behind ()
  "Destroying GPU players, however it happens, leaves no window, thread or context."
  :tags '(gui)
  (let ((windows (gpu-test-overlay-windows)))
    (let ((gpu (gpu-test-create)))
      (should gpu)
      (should (= (gpu-test-overlay-windows) (1+ windows)))
      ;; Playing: update tasks are queued while it goes.
      (should (eql (vopa-video-mpv--native-command gpu (list "loadfile" gpu-test-source)) 0))
      (vopa-test-wait (lambda () (> (vopa-video-mpv--native-gpu-frame-count gpu) 0)) 20)
      ;; Xvfb's EGL is llvmpipe: its rasterisers live with the overlay's display.
      (should (> (gpu-test-driver-threads) 0))
      (should (eq (vopa-video-mpv--native-destroy gpu) t))
      (vopa-test-reaped)
      (should (= (gpu-test-driver-threads) 0))
      (should (eq (vopa-video-mpv--native-destroy gpu) t))
      (should (eql (vopa-video-mpv--native-gpu-frame-count gpu) 0))
      (should-not (vopa-video-mpv--native-gpu-redraw gpu))
      (should-not (vopa-video-mpv--native-gpu-snapshot-tiff-file gpu "/tmp/vopa-gpu-no.tif" 8 8)))
    (should (= (gpu-test-overlay-windows) windows))
    ;; A forgotten handle: the garbage collector's finalizer tears it down.
    (let ((gpu (gpu-test-create)))
      (vopa-video-mpv--native-command gpu (list "loadfile" gpu-test-source))
      (setq gpu nil))
    (vopa-test-wait (lambda () (garbage-collect) (= (gpu-test-overlay-windows) windows)) 20)
    (should (= (gpu-test-overlay-windows) windows))
    (let (threads)
      (dotimes (i 50)
        (let ((gpu (gpu-test-create)))
          (should gpu)
          (vopa-video-mpv--native-command gpu (list "loadfile" gpu-test-source))
          (vopa-video-mpv--native-destroy gpu))
        (when (= i 9)
          (vopa-test-reaped)
          (setq threads (vopa-test-thread-count))))
      ;; A leak would add a thread a cycle, 40 here; a thread or two of
      ;; libmpv may still be on its way out.
      (vopa-test-reaped)
      (should (<= (vopa-test-thread-count) (+ threads 2))))
    (should (= (gpu-test-overlay-windows) windows))))

;; "0x400005 "vopa-video-mpv overlay": ()  300x200+10+20  +30+60"
(defun gpu-test-overlay-sizes ()
  "(W H) of each overlay window on the screen."
  (with-temp-buffer
    (call-process "xwininfo" nil t nil "-root" "-tree")
    (goto-char (point-min))
    (let (sizes)
      (while (re-search-forward "\"vopa-video-mpv overlay\".*  \\([0-9]+\\)x\\([0-9]+\\)[+-]" nil t)
        (push (list (string-to-number (match-string 1)) (string-to-number (match-string 2))) sizes))
      sizes)))

(ert-deftest gpu-test-placements-beyond-the-frame-stay-inside-it ()
  "Rectangles no window has are cut to the frame, and drawing goes on."
  :tags '(gui)
  (gpu-test-with-gpu (gpu)
    (should (eql (vopa-video-mpv--native-command gpu (list "loadfile" gpu-test-source)) 0))
    (should (vopa-test-wait (lambda () (> (vopa-video-mpv--native-gpu-frame-count gpu) 0)) 20))
    (let* ((frame (selected-frame))
           (edges (frame-edges frame 'outer-edges)))
      ;; (X Y W H) and whether anything of it is on the frame.
      (dolist (row '(((-100 -100 1e9 1e9) t) ((10 10 70000 70000) t) ((-1e300 0 1e300 1e300) nil)
                     ((0.0e+NaN 10 300 200) nil) ((10 10 1.0e+INF 200) t) ((40 30 200 150) t)))
        (should (eq (apply #'vopa-video-mpv--native-gpu-configure gpu (frame-parameter frame 'name)
                           (nth 0 edges) (nth 1 edges) (frame-pixel-width frame) (frame-pixel-height frame)
                           nil (append (car row) '(t)))
                    t))
        (let ((count (vopa-video-mpv--native-gpu-frame-count gpu)))
          (should (vopa-test-wait (lambda () (> (vopa-video-mpv--native-gpu-frame-count gpu) (+ count 3))) 20)))
        (when (cadr row)
          (pcase-let ((`((,w ,h)) (gpu-test-overlay-sizes)))
            (should (<= 1 w (frame-pixel-width frame)))
            (should (<= 1 h (frame-pixel-height frame)))))))))

(ert-deftest gpu-test-unavailable-without-a-window-or-driver ()
  "Without a window of this Emacs, or without an EGL driver, no GPU player is made."
  :tags '(no-window no-driver)
  (should-not (vopa-video-mpv--native-gpu-available-p))
  (let ((threads (vopa-test-thread-count)))
    (should-not (gpu-test-create))
    ;; No libmpv instance was made: its threads would show.
    (should (= (vopa-test-thread-count) threads)))
  (should (gpu-test-software-works)))

(ert-deftest gpu-test-available-in-a-graphical-frame ()
  "A graphical Emacs on X offers the overlay."
  :tags '(gui)
  (should (vopa-video-mpv--native-gpu-available-p)))

(defun gpu-test-main (tag report)
  "Run the tests tagged TAG, write ERT's report to REPORT and leave Emacs."
  (vopa-test-load-module)
  (let* ((stats (ert-run-tests-batch `(tag ,tag)))
         (failed (ert-stats-completed-unexpected stats)))
    (with-current-buffer (messages-buffer)
      (write-region (point-min) (point-max) report nil 'silent))
    (write-region (format "%s: %d run, %d unexpected\n" tag (ert-stats-total stats) failed)
                  nil report t 'silent)
    (kill-emacs (if (and (= failed 0) (> (ert-stats-total stats) 0)) 0 1))))

(provide 'gpu-test)
;;; gpu-test.el ends here
