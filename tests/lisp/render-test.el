;;; render-test.el --- Software frames of real libmpv: encodings, files, refusals  -*- lexical-binding: t; -*-

;;; Code:

(require 'vopa-test-helpers)
(require 'render-helpers)
(require 'control-helpers)

(defconst render-test-tiff-1x1-header
  (apply #'unibyte-string
         (append '(#x49 #x49 42 0 8 0 0 0 9 0)
                 '(0 1 4 0 1 0 0 0 1 0 0 0)      ; ImageWidth 1
                 '(1 1 4 0 1 0 0 0 1 0 0 0)      ; ImageLength 1
                 '(2 1 3 0 3 0 0 0 122 0 0 0)    ; BitsPerSample, values at 122
                 '(3 1 3 0 1 0 0 0 1 0 0 0)      ; Compression: none
                 '(6 1 3 0 1 0 0 0 2 0 0 0)      ; Photometric: RGB
                 '(17 1 4 0 1 0 0 0 128 0 0 0)   ; StripOffsets 128
                 '(21 1 3 0 1 0 0 0 3 0 0 0)     ; SamplesPerPixel 3
                 '(22 1 4 0 1 0 0 0 1 0 0 0)     ; RowsPerStrip 1
                 '(23 1 4 0 1 0 0 0 3 0 0 0)     ; StripByteCounts 3
                 '(0 0 0 0 8 0 8 0 8 0)))
  "The 128 header bytes of a 1x1 TIFF.")

(defun render-test-encodings (player w h)
  "PLAYER's current frame at W x H in every encoding, as a plist."
  (list :rgb (vopa-video-mpv--native-render-raw player w h nil)
        :gray (vopa-video-mpv--native-render-raw player w h 'gray)
        :ppm (vopa-video-mpv--native-render-ppm player w h)
        :tiff (vopa-video-mpv--native-render-tiff player w h)))

(ert-deftest render-test-one-frame-in-every-encoding ()
  "PPM, TIFF and raw RGB carry the same pixels; grey follows the weights."
  (vopa-test-load-module)
  (render-helpers-with-frame (player)
    (dolist (size '((64 48) (33 17) (1 1) (640 360)))
      (let* ((w (car size))
             (h (cadr size))
             (all (render-test-encodings player w h))
             (rgb (plist-get all :rgb))
             (ppm (plist-get all :ppm))
             (tiff (plist-get all :tiff))
             (gray (plist-get all :gray)))
        (should (equal (list size (length rgb) (multibyte-string-p rgb)) (list size (* w h 3) nil)))
        (should (equal ppm (concat (format "P6\n%d %d\n255\n" w h) rgb)))
        (should (equal (length tiff) (+ 128 (length rgb))))
        (should (equal (substring tiff 128) rgb))
        (should (equal gray (render-helpers-gray-of rgb)))))
    (let ((pixel (vopa-video-mpv--native-render-raw player 1 1 nil)))
      (should (equal (vopa-video-mpv--native-render-tiff player 1 1)
                     (concat render-test-tiff-1x1-header pixel)))
      (should (= (length (vopa-video-mpv--native-render-ppm player 1 1)) 14)))))

(ert-deftest render-test-mode-gray-is-the-only-grey ()
  (vopa-test-load-module)
  (render-helpers-with-frame (player)
    (let ((rgb (vopa-video-mpv--native-render-raw player 8 4 nil)))
      (should (= (length (vopa-video-mpv--native-render-raw player 8 4 'gray)) 32))
      (dolist (mode '(grey rgb "gray" 0))
        (should (equal (cons mode (vopa-video-mpv--native-render-raw player 8 4 mode))
                       (cons mode rgb)))))))

(ert-deftest render-test-real-decoders-read-our-files ()
  "ImageMagick and libtiff decode our TIFF and PPM to our raw RGB."
  (vopa-test-load-module)
  (render-helpers-with-temp-dir dir
    (render-helpers-with-frame (player)
      (let ((tif (concat dir "frame.tif"))
            (ppm (concat dir "frame.ppm"))
            (rgb (vopa-video-mpv--native-render-raw player 64 48 nil)))
        (should (eq (vopa-video-mpv--native-render-tiff-file player tif 64 48) t))
        (render-helpers-write-bytes (vopa-video-mpv--native-render-ppm player 64 48) ppm)
        (should (equal (render-helpers-run "convert" tif "rgb:-") (list 0 rgb "")))
        (should (equal (render-helpers-run "convert" ppm "rgb:-") (list 0 rgb "")))
        (should (equal (render-helpers-tiffinfo-strip tif) rgb))))))

(ert-deftest render-test-file-holds-what-render-tiff-returns ()
  "A new file is 0600; an existing one is truncated and keeps its mode."
  (vopa-test-load-module)
  (render-helpers-with-temp-dir dir
    (render-helpers-with-frame (player)
      (let ((new (concat dir "new.tif"))
            (old (concat dir "old.tif"))
            (tiff (vopa-video-mpv--native-render-tiff player 64 48)))
        (should (eq (vopa-video-mpv--native-render-tiff-file player new 64 48) t))
        (should (equal (render-helpers-file-bytes new) tiff))
        (should (= (file-modes new) #o600))
        (render-helpers-write-bytes (make-string 100000 ?x) old)
        (set-file-modes old #o644)
        (should (eq (vopa-video-mpv--native-render-tiff-file player old 64 48) t))
        (should (equal (render-helpers-file-bytes old) tiff))
        (should (= (file-modes old) #o644))))))

(defconst render-test-refused
  '((ppm 0 48) (ppm 64 0) (ppm -1 48) (ppm 8193 48) (ppm 64 8193)
    (tiff 0 48) (tiff 64 -1) (tiff 8193 48) (tiff 64 8193)
    (file 0 48) (file -1 48) (file 8193 48) (file 64 8193)
    (raw 0 48 nil) (raw -1 48 gray) (raw 2049 48 nil) (raw 64 2049 gray))
  "(KIND W H [MODE]) calls outside the size bounds.")

(defconst render-test-accepted
  `((,(+ 14 (* 8192 3)) ppm 8192 1)
    (,(+ 128 (* 8192 3)) tiff 1 8192)
    (2048 raw 2048 1 gray)
    (,(* 2048 3) raw 1 2048 nil)
    ;; Sizes are the low 32 bits of the integer.
    (12 raw ,(+ (ash 1 32) 4) 1 nil))
  "(LENGTH KIND W H [MODE]): calls at the bounds, with their result lengths.")

(defun render-test-call (player kind path args)
  "Call the render function KIND on PLAYER with ARGS (PATH for files)."
  (pcase kind
    ('ppm (apply #'vopa-video-mpv--native-render-ppm player args))
    ('tiff (apply #'vopa-video-mpv--native-render-tiff player args))
    ('file (apply #'vopa-video-mpv--native-render-tiff-file player path args))
    ('raw (apply #'vopa-video-mpv--native-render-raw player args))))

(defmacro render-test-with-reference (binding &rest body)
  "Bind (PLAYER CHECK) for BODY: CHECK asserts that PLAYER's buffers still
give the reference PPM and TIFF file of the paused frame."
  (declare (indent 1))
  (pcase-let ((`(,player ,check) binding))
    `(render-helpers-with-temp-dir dir
       (render-helpers-with-frame (,player)
         (let* ((ppm (vopa-video-mpv--native-render-ppm ,player 64 48))
                (tiff (vopa-video-mpv--native-render-tiff ,player 64 48))
                (good (concat dir "good.tif"))
                (,check
                 (lambda (what)
                   (should (equal (list what (vopa-video-mpv--native-render-ppm ,player 64 48))
                                  (list what ppm)))
                   (should (eq (vopa-video-mpv--native-render-tiff-file ,player good 64 48) t))
                   (should (equal (render-helpers-file-bytes good) tiff)))))
           ,@body)))))

(ert-deftest render-test-bounds ()
  (vopa-test-load-module)
  (render-test-with-reference (player check)
    (let ((path (concat dir "bounds.tif")))
      (dolist (row render-test-refused)
        (should (equal (cons row (render-test-call player (car row) path (cdr row)))
                       (list row)))
        (funcall check row))
      (should-not (file-exists-p path))
      (dolist (row render-test-accepted)
        (should (equal (cons row (length (render-test-call player (cadr row) path (cddr row))))
                       (cons row (car row)))))
      (funcall check 'accepted))))

(ert-deftest render-test-wrong-types ()
  "Emacs signals the type error; the player's buffers stay usable."
  (vopa-test-load-module)
  (render-test-with-reference (player check)
    (dolist (call `((ppm ,player "64" 48) (tiff ,player 64 4.0) (raw ,player nil 48 gray)
                    (file ,player 42 64 48) (file ,player nil 64 48)
                    (ppm 42 64 48) (tiff "player" 64 48) (raw nil 64 48 nil)))
      (should-error (apply (intern (format "vopa-video-mpv--native-render-%s"
                                           (if (eq (car call) 'file) "tiff-file" (car call))))
                           (cdr call))
                    :type 'wrong-type-argument)
      (funcall check call))))

(ert-deftest render-test-files-that-cannot-be-written ()
  (vopa-test-load-module)
  (render-test-with-reference (player check)
    (dolist (path (list (concat dir "no-such-dir/x.tif") "" "/dev/full" dir))
      (should (equal (cons path (vopa-video-mpv--native-render-tiff-file player path 64 48))
                     (list path)))
      (funcall check path))
    (should-not (file-exists-p (concat dir "no-such-dir")))))

(ert-deftest render-test-full-disk ()
  "A file that does not fit fails; what fitted stays on disk."
  (vopa-test-load-module)
  (render-helpers-with-tmpfs (small "64k")
    (render-test-with-reference (player check)
      (let ((path (concat small "big.tif")))
        (should-not (vopa-video-mpv--native-render-tiff-file player path 640 360))
        (should (< (file-attribute-size (file-attributes path)) (+ 128 (* 640 360 3))))
        (funcall check 'full)))))

(ert-deftest render-test-read-only-existing-file ()
  "Root writes through mode bits, so there the file sits on a read-only mount."
  (vopa-test-load-module)
  (if (/= (user-uid) 0)
      (render-helpers-with-temp-dir ro
        (let ((path (concat ro "ro.tif")))
          (render-helpers-write-bytes "before" path)
          (set-file-modes path #o444)
          (render-test-with-reference (player check)
            (should-not (vopa-video-mpv--native-render-tiff-file player path 64 48))
            (should (equal (render-helpers-file-bytes path) "before"))
            (funcall check 'read-only))))
    (render-helpers-with-tmpfs (ro "64k")
      (let ((path (concat ro "ro.tif")))
        (render-helpers-write-bytes "before" path)
        (unless (render-helpers-remount-read-only ro)
          (ert-skip "cannot remount read-only"))
        (render-test-with-reference (player check)
          (should-not (vopa-video-mpv--native-render-tiff-file player path 64 48))
          (should (equal (render-helpers-file-bytes path) "before"))
          (funcall check 'read-only))))))

(ert-deftest render-test-dead-players-and-canvas ()
  (vopa-test-load-module)
  (let ((player (vopa-test-create))
        (never (expand-file-name "vopa-never.tif" temporary-file-directory)))
    (should (eq (vopa-video-mpv--native-render-canvas player 1 2 3) nil))
    (vopa-video-mpv--native-destroy player)
    (should (equal (list (vopa-video-mpv--native-frame-ready-p player)
                         (vopa-video-mpv--native-render-ppm player 8 8)
                         (vopa-video-mpv--native-render-tiff player 8 8)
                         (vopa-video-mpv--native-render-tiff-file player never 8 8)
                         (vopa-video-mpv--native-render-raw player 8 8 'gray)
                         (vopa-video-mpv--native-render-canvas "any" 'thing nil 4.5))
                   '(nil nil nil nil nil nil)))
    (should-not (file-exists-p never))))

(ert-deftest render-test-failed-growth-keeps-the-buffers ()
  "The Nth allocation fails: the frame buffer, then the output buffer, then
the path copy.  Each call answers nil and the next one works."
  (vopa-test-load-module)
  (unless (fboundp 'vopa-video-mpv--test-fail-alloc-after)
    (ert-skip "needs the test build's allocation hooks"))
  (render-helpers-with-temp-dir dir
    (render-helpers-with-frame (player)
      (let ((gray (vopa-video-mpv--native-render-raw player 64 48 'gray))
            (path (concat dir "x.tif")))
        ;; A larger frame needs a larger frame buffer: its allocation fails.
        (vopa-video-mpv--test-fail-alloc-after 1)
        (should-not (vopa-video-mpv--native-render-raw player 128 96 'gray))
        (should (equal (vopa-video-mpv--native-render-raw player 64 48 'gray) gray))
        ;; Same frame, three times the output: the output buffer's fails.
        (vopa-video-mpv--test-fail-alloc-after 1)
        (should-not (vopa-video-mpv--native-render-raw player 64 48 nil))
        (should (equal (vopa-video-mpv--native-render-raw player 64 48 'gray) gray))
        ;; The path copy comes first in the file function.
        (vopa-video-mpv--test-fail-alloc-after 1)
        (should-not (vopa-video-mpv--native-render-tiff-file player path 64 48))
        (should-not (file-exists-p path))
        (vopa-video-mpv--test-fail-alloc-after 0)
        (should (eq (vopa-video-mpv--native-render-tiff-file player path 64 48) t))
        (should (equal (substring (render-helpers-file-bytes path) 128)
                       (vopa-video-mpv--native-render-raw player 64 48 nil)))))
    (should-not (vopa-test-leak-check))))

(ert-deftest render-test-fifos-never-block ()
  "A FIFO with no reader where a file is written fails at once: for
render-tiff-file, and at every ring slot, where destroy still completes.
One that a player plays has a reader, libmpv, which reads a little of
what is written there and stops: render-tiff-file fails there soon.
In a child Emacs, so that a hang fails the test."
  (vopa-test-load-module)
  (let ((control-helpers-time-limit 60))
    (should
     (equal
      (control-helpers-in-emacs
       nil
       '(let* ((_ (require 'render-helpers))
               (dir (file-name-as-directory (make-temp-file "vopa-fifo" t)))
               (fifo (lambda (name) (call-process "mkfifo" nil nil nil name) name))
               (prefix (concat dir "ring"))
               (played (funcall fifo (concat dir "played")))
               (reader (vopa-test-create))
               (player (vopa-test-create '(("pause" . "yes")))))
          (unwind-protect
              (progn
                (vopa-video-mpv--native-command reader (list "loadfile" played))
                (vopa-video-mpv--native-command player (list "loadfile" render-helpers-source))
                (render-helpers-wait-frame player)
                (list (vopa-video-mpv--native-render-tiff-file
                       player (funcall fifo (concat dir "shot.tif")) 64 48)
                      ;; Once libmpv has opened it.
                      (list (and (vopa-test-wait
                                  (lambda ()
                                    (cl-some (lambda (fd)
                                               (equal (file-symlink-p (concat "/proc/self/fd/" fd)) played))
                                             (directory-files "/proc/self/fd" nil "\\`[0-9]+\\'")))
                                  20)
                                 t)
                            (vopa-video-mpv--native-render-tiff-file player played 320 240))
                      (progn (dotimes (slot 12) (funcall fifo (format "%s-%d.tif" prefix slot)))
                             (vopa-video-mpv--native-async-start player prefix 64 48))
                      (progn (vopa-video-mpv--native-async-resize player 32 24)
                             (sleep-for 0.5)
                             (vopa-video-mpv--native-async-take player))
                      (vopa-video-mpv--native-destroy player)
                      ;; The teardown unlinked the ring's names, FIFOs too.
                      (directory-files dir nil "ring")))
            (vopa-video-mpv--native-destroy reader)
            (delete-directory dir t))))
      '(nil (t nil) t nil t nil)))))

(provide 'render-test)
;;; render-test.el ends here
