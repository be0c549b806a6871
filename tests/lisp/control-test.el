;;; control-test.el --- Commands and properties against real libmpv  -*- lexical-binding: t; -*-

;;; Code:

(require 'vopa-test-helpers)
(require 'control-helpers)

(defconst control-test-commands
  `((("script-message" "hello") . 0)
    (,(cons "script-message" (make-list 63 "x")) . 0)
    (,(cons "script-message" (make-list 64 "x")) . (-4 . "invalid command length"))
    (nil . (-4 . "invalid command length"))
    (("no-such-command") . (-4 . "invalid parameter"))
    (("loadfile") . (-4 . "invalid parameter"))
    (("set" "no-such-property" "1") . (-12 . "error running command")))
  "(ARGS . RESULT): 64 strings reach libmpv, which reports in its own words.")

(ert-deftest control-test-commands-give-0-or-an-error-pair ()
  (vopa-test-load-module)
  (vopa-test-with-player (player)
    (dolist (row control-test-commands)
      (should (equal (cons (car row) (vopa-video-mpv--native-command player (car row)))
                     row)))))

(ert-deftest control-test-commands-that-would-wait-on-a-fifo-are-refused ()
  "libmpv's core opens these commands' files while the call waits; a FIFO
that no process writes to would stop Emacs for good."
  (let* ((dir (make-temp-file "control-test-fifo" t))
         (fifo (expand-file-name "fifo" dir))
         (rows `((("sub-add" ,fifo) . (-4 . "invalid parameter"))
                 (("sub-add" ,(concat "file://" fifo) "select") . (-4 . "invalid parameter"))
                 (("audio-add" ,fifo) . (-4 . "invalid parameter"))
                 (("video-add" ,fifo) . (-4 . "invalid parameter"))
                 (("loadlist" ,fifo "append") . (-4 . "invalid parameter"))
                 (("screenshot-to-file" ,fifo) . (-4 . "invalid parameter"))
                 ;; What libmpv opens on a thread of its own still reaches it.
                 (("sub-add" ,(expand-file-name "none.srt" dir)) . (-12 . "error running command"))
                 (("loadfile" ,fifo "append") . 0)))
         (control-helpers-time-limit 120))
    (unwind-protect
        (progn
          (should (eql (call-process "mkfifo" nil nil nil fifo) 0))
          (should (equal (control-helpers-in-emacs
                          nil
                          `(vopa-test-with-player (player)
                             (vopa-video-mpv--native-command player (list "loadfile" vopa-test-pattern))
                             (vopa-test-wait-event player 'file-loaded)
                             (mapcar (lambda (row) (cons (car row) (vopa-video-mpv--native-command player (car row))))
                                     ',rows)))
                         rows)))
      (delete-directory dir t))))

;; A GTK Emacs under Xvfb hung for good on each of
;; ("loadfile" "fd://4"), ("sub-add" "fd://4"), ("audio-add" "fdclose://4")
;; and ("loadfile" "lavf://cache:pipe:4"), fd 4 being its X connection:
;; libmpv took the replies Emacs waited for.  A pipe that Emacs reads and
;; no one writes shows the same in batch: sub-add waits on it for good.
(ert-deftest control-test-urls-of-emacs-s-descriptors-are-refused ()
  "No URL makes libmpv read a descriptor of the process, which is Emacs's."
  (let ((control-helpers-time-limit 120))
    (pcase-let
        ((`(,results ,got)
          (control-helpers-in-emacs
           nil
           `(let* ((fds (lambda () (directory-files "/proc/self/fd" nil "\\`[0-9]+\\'")))
                   (before (funcall fds))
                   (pipe (make-pipe-process :name "control-test-pipe"))
                   ;; The pipe's own: the listing's descriptor is new too, and gone.
                   (new (delq nil (mapcar (lambda (fd)
                                            (unless (member fd before)
                                              (let ((target (file-symlink-p (concat "/proc/self/fd/" fd))))
                                                (and target (string-prefix-p "pipe:" target) fd))))
                                          (funcall fds)))))
              (vopa-test-with-player (player)
                (vopa-video-mpv--native-command player (list "loadfile" vopa-test-pattern))
                (vopa-test-wait-event player 'file-loaded)
                (prog1 (list (mapcar
                              (lambda (fd)
                                (vopa-video-mpv--native-set-property player "title" (concat "fd://" fd))
                                (mapcar (lambda (args)
                                          (vopa-video-mpv--native-command
                                           player (mapcar (lambda (arg) (format arg fd)) args)))
                                        '(("sub-add" "fd://%s")
                                          ("audio-add" "fdclose://%s")
                                          ("no-osd" "video-add" "FD://%s")
                                          ("loadfile" "fd://%s")
                                          ("loadfile" "lavf://cache:pipe:%s" "append")
                                          ("loadlist" "ffmpeg://pipe:%s")
                                          ;; An EDL's segments are URLs of their own.
                                          ("sub-add" "edl://fd://%s")
                                          ("audio-add" "edl://a.mkv;FDclose://%s")
                                          ("sub-add" "slice://0@memory://# mpv EDL v0\nfd://%s\n")
                                          ;; libmpv would expand the URL after the check.
                                          ("expand-properties" "sub-add" "${title}"))))
                              new)
                             ;; Nothing closed Emacs's pipe.
                             (and (process-live-p pipe)
                                  (mapcar (lambda (fd) (and (file-symlink-p (concat "/proc/self/fd/" fd)) t))
                                          new)))
                  (delete-process pipe)))))))
      (should (consp results))
      (should (equal results (make-list (length results) (make-list 10 '(-4 . "invalid parameter")))))
      (should (equal got (make-list (length results) t))))
    ;; URLs of other kinds still reach libmpv.
    (vopa-test-load-module)
    (vopa-test-with-player (player)
      (should (equal (vopa-video-mpv--native-command player '("loadfile" "memory://fd://4")) 0))
      (should (equal (vopa-video-mpv--native-command player '("loadfile" "/tmp/pipe:4")) 0))
      (should (equal (vopa-video-mpv--native-command player '("loadfile" "edl:///tmp/a.mkv;/tmp/b.mkv")) 0)))))

;; libmpv reads overlay-add's pixels from memory: at the address "&N",
;; from the descriptor "@N", or from the file mapped, offset + h * stride
;; bytes of it, each of which crashed Emacs when wrong.
(ert-deftest control-test-overlay-pixels-come-from-a-whole-regular-file ()
  "Only a regular file long enough reaches libmpv, as the module's own copy,
whatever prefix comes first; the picture shows its pixels."
  (let* ((dir (make-temp-file "control-test-overlay" t))
         (short (expand-file-name "short" dir))
         (pixels (expand-file-name "pixels" dir))
         (fifo (expand-file-name "fifo" dir))
         (refused '(-4 . "invalid parameter"))
         ;; 16 bytes to skip, then 8x8 opaque red (BGRA) in rows of 32 bytes.
         (overlay (lambda (file &rest args)
                    (append (list "overlay-add" "1" "0" "0" file)
                            (or args '("16" "bgra" "8" "8" "32")))))
         (rows `((,(funcall overlay "&16") . ,refused)
                 (,(funcall overlay "&0x10") . ,refused)
                 (,(funcall overlay "@0") . ,refused)
                 (,(funcall overlay "@2") . ,refused)
                 (,(funcall overlay short) . ,refused)
                 (,(funcall overlay pixels "-16" "bgra" "8" "8" "32") . ,refused)
                 (,(funcall overlay pixels "0x11" "bgra" "8" "8" "32") . ,refused)
                 ;; offset + h * stride beyond an int: libmpv's own sum wraps.
                 (,(funcall overlay pixels "0" "bgra" "8" "8193" "524288") . ,refused)
                 (,(funcall overlay pixels "sixteen" "bgra" "8" "8" "32") . ,refused)
                 (,(funcall overlay fifo) . ,refused)
                 (,(funcall overlay dir) . ,refused)
                 (,(funcall overlay (expand-file-name "none" dir)) . ,refused)
                 (,(cons "async" (funcall overlay short)) . ,refused)
                 (,(cons "async" (funcall overlay pixels)) . ,refused)
                 (,(append '("no-osd" "raw") (funcall overlay short)) . ,refused)
                 (,(append '("expand-properties") (funcall overlay pixels)) . ,refused)
                 (("no-osd" "sub-add" ,fifo) . ,refused)
                 ;; What libmpv checks itself still reaches it.
                 (,(funcall overlay pixels "16" "bgra" "9" "8" "32") . (-12 . "error running command"))
                 (,(funcall overlay pixels "16" "bgra" "8" "0" "32") . (-12 . "error running command"))
                 (("overlay-add" "1" "0" "0") . (-4 . "invalid parameter"))
                 (,(funcall overlay pixels "0x10" "bgra" "8" "8" "32") . 0)
                 (,(cons "no-osd" (funcall overlay pixels)) . 0)))
         (control-helpers-time-limit 120))
    (unwind-protect
        (progn
          (should (eql (call-process "mkfifo" nil nil nil fifo) 0))
          (let ((coding-system-for-write 'binary))
            (write-region (make-string 10 ?x) nil short)
            (write-region (concat (make-string 16 ?x)
                                  (apply #'concat (make-list 64 (unibyte-string 0 0 255 255))))
                          nil pixels))
          (pcase-let ((`(,results ,red ,plain)
                       (control-helpers-in-emacs
                        nil
                        `(progn
                           (require 'render-helpers)
                           (render-helpers-with-frame (player)
                             (let ((plain (vopa-video-mpv--native-render-raw player 32 32 nil))
                                   (results (mapcar (lambda (row)
                                                      (cons (car row)
                                                            (vopa-video-mpv--native-command player (car row))))
                                                    ',rows)))
                               ;; The last row left the overlay at the top left.
                               (list results
                                     (append (substring (vopa-video-mpv--native-render-raw player 32 32 nil) 0 3) nil)
                                     (append (substring plain 0 3) nil))))))))
            (should (equal results rows))
            (should (equal red '(255 0 0)))
            (should-not (equal plain red))))
      (delete-directory dir t))))

(defconst control-test-round-trips
  '(("pause" t bool t)
    ("pause" nil bool nil)
    ("pause" "yes" bool t)
    ("pause" t node t)
    ("pause" t string "yes")
    ("volume" 37 int 37)
    ("volume" 37 float 37.0)
    ("volume" 37 string "37.000000")
    ;; `integer' is not a format name: it reads a node, here a double.
    ("volume" 37 integer 37.0)
    ("volume" 12.5 float 12.5)
    ("volume" 12.5 node 12.5)
    ("volume" 12.5 nil 12.5)
    ("volume" "40" float 40.0)
    ("loop-file" 3 int 3)
    ("loop-file" "inf" string "inf")
    ("osd-level" 2 int 2)
    ("title" "héllo wörld" string "héllo wörld")
    ("title" "" string "")
    ("title" "x" node "x")
    ;; Bytes that are not UTF-8 (a file name in another encoding, say)
    ;; come back as those bytes, in a unibyte string.
    ("title" "\377ab\300" string "\377ab\300")
    ("title" "\377ab\300" node "\377ab\300"))
  "(NAME VALUE FORMAT READ-BACK): each write picks its format from VALUE's type.")

(ert-deftest control-test-properties-round-trip-in-every-format ()
  (vopa-test-load-module)
  (vopa-test-with-player (player)
    (dolist (row control-test-round-trips)
      (pcase-let ((`(,name ,value ,format ,expected) row))
        (should (equal (list row (vopa-video-mpv--native-set-property player name value)
                             (vopa-video-mpv--native-get-property player name format))
                       (list row t expected)))))
    ;; Two arguments read a node too.
    (should (equal (vopa-video-mpv--native-get-property player "volume") 40.0))))

(ert-deftest control-test-refused-writes-and-missing-properties ()
  (vopa-test-load-module)
  (vopa-test-with-player (player)
    (dolist (row '((("no-such-property" 1) . (-8 . "property not found"))
                   (("volume" "loud") . (-9 . "unsupported format for accessing property"))
                   (("pause" 2.5) . (-11 . "error accessing property"))))
      (should (equal (cons (car row) (apply #'vopa-video-mpv--native-set-property player (car row)))
                     row)))
    (dolist (format '(string bool int float node integer nil))
      (should (equal (list format (vopa-video-mpv--native-get-property player "no-such-property" format))
                     (list format nil))))))

(ert-deftest control-test-track-list-and-playlist-are-lists-of-alists ()
  (vopa-test-load-module)
  (vopa-test-with-player (player)
    (vopa-video-mpv--native-command player (list "loadfile" vopa-test-pattern))
    (should (vopa-test-wait-event player 'file-loaded))
    (let ((tracks (vopa-video-mpv--native-get-property player "track-list"))
          (playlist (vopa-video-mpv--native-get-property player "playlist" nil)))
      (should (equal (mapcar (lambda (track) (cdr (assoc "type" track))) tracks) '("video")))
      (should (equal (cdr (assoc "demux-w" (car tracks))) 320))
      (should (equal (cdr (assoc "selected" (car tracks))) t))
      ;; A false flag is a pair with a nil value.
      (should (member '("external") (car tracks)))
      (should (= (length playlist) 1))
      (should (equal (cdr (assoc "filename" (car playlist))) vopa-test-pattern))
      (should (equal (cdr (assoc "current" (car playlist))) t)))))

(ert-deftest control-test-wrong-types-change-nothing ()
  "Emacs's own error reaches Lisp code, and libmpv never sees the bad value."
  (vopa-test-load-module)
  (vopa-test-with-player (player)
    (should (eq (vopa-video-mpv--native-set-property player "volume" 50) t))
    (dolist (row `(((vopa-video-mpv--native-set-property ,player "volume" loud) . wrong-type-argument)
                   ((vopa-video-mpv--native-set-property ,player volume 20) . wrong-type-argument)
                   ((vopa-video-mpv--native-set-property ,player "volume" ,(expt 2 64)) . overflow-error)
                   ((vopa-video-mpv--native-set-property ,player "volume" ,(- -1 (expt 2 63))) . overflow-error)
                   ((vopa-video-mpv--native-get-property ,player 42) . wrong-type-argument)
                   ((vopa-video-mpv--native-command ,player ("loadfile" 1)) . wrong-type-argument)
                   ((vopa-video-mpv--native-command ,player ("loadfile" . "x")) . wrong-type-argument)
                   ((vopa-video-mpv--native-command ,player "loadfile") . wrong-type-argument)))
      (should (equal (cons (car row)
                           (car (should-error (apply (caar row) (cdar row)) :type (cdr row))))
                     row)))
    (should (equal (vopa-video-mpv--native-get-property player "volume" 'float) 50.0))
    (should-not (vopa-video-mpv--native-get-property player "playlist"))
    ;; The extremes of 64 bits still reach libmpv, which refuses them for a volume.
    (dolist (value (list (1- (expt 2 63)) (- (expt 2 63))))
      (should (equal (vopa-video-mpv--native-set-property player "volume" value)
                     '(-9 . "unsupported format for accessing property")))))
  (should-not (vopa-test-leak-check)))

;;; With the fake libmpv: odd node trees, exact writes, and proof that
;;; refused arguments never reach libmpv.

(defconst control-test-node-trees
  '(("fake-node-empty-array" . nil)
    ("fake-node-empty-map" . nil)
    ("fake-node-null-list" . nil)
    ("fake-node-nested" . ((("a" . 1) ("b" t "x")) 2.5))
    ("fake-node-map-false" . (("k")))
    ("fake-node-null-key" . ((nil . 5)))
    ("fake-node-dup-keys" . (("a" . 1) ("a" . 2)))
    ("fake-node-bytes-empty" . "")
    ("fake-node-bytes-null" . nil)
    ("fake-node-null-string" . nil)
    ("fake-node-empty-string" . "")
    ("fake-node-osd-string" . "osd")
    ("fake-node-node-tag" . (1 nil 3))
    ("fake-node-unknown-tag" . nil)
    ("fake-node-int64-extremes" . (-9223372036854775808 9223372036854775807))
    ("fake-node-doubles" . (0.0e+NaN 1.0e+INF -1.0e+INF -0.0)))
  "(PROPERTY . LISP VALUE) for the fake's canned node trees.")

(ert-deftest control-test-node-trees-become-lisp-data ()
  (vopa-test-load-module)
  (should
   (equal
    (control-helpers-on-fake
     `(let* ((player (vopa-video-mpv--native-create))
             (read (lambda (name) (vopa-video-mpv--native-get-property player name)))
             (deep 42)
             (bytes (funcall read "fake-node-bytes")))
        (dotimes (_ 200) (setq deep (list deep)))
        (list (delq nil (mapcar (lambda (row)
                                  (let ((value (funcall read (car row))))
                                    (unless (equal value (cdr row)) (list (car row) value))))
                                ',control-test-node-trees))
              ;; As byte values: raw bytes would not survive the way back.
              (list (append bytes nil) (multibyte-string-p bytes)
                    (multibyte-string-p (funcall read "fake-node-bytes-empty")))
              (equal (funcall read "fake-node-deep") deep)
              (control-helpers-clean-p player))))
    (list nil (list '(0 255 65 0) nil nil) t t))))

(defconst control-test-writes
  '((nil "flag p 0" 1 0)
    (t "flag p 1" 1 0)
    (3 "int64 p 3" 1 0)
    (-9223372036854775808 "int64 p -9223372036854775808" 1 0)
    (9223372036854775807 "int64 p 9223372036854775807" 1 0)
    (0.5 "double p 0.5" 1 0)
    ("text" "string p text" 0 1)
    ("" "string p " 0 1))
  "(VALUE WRITE SET-PROPERTY-CALLS SET-PROPERTY-STRING-CALLS).")

(ert-deftest control-test-writes-take-the-format-of-the-lisp-type ()
  (vopa-test-load-module)
  (should
   (equal
    (control-helpers-on-fake
     `(let ((player (vopa-video-mpv--native-create)))
        (list (mapcar (lambda (row)
                        (let* ((outcome (control-helpers-calls-during
                                         player '("mpv_set_property" "mpv_set_property_string")
                                         (lambda () (vopa-video-mpv--native-set-property player "p" (car row)))))
                               (value (car outcome)))
                          (append (list (car row)
                                        (vopa-video-mpv--native-get-property player "fake-last-set" 'string))
                                  (cdr outcome)
                                  (unless (eq value t) (list value)))))
                      ',control-test-writes)
              (vopa-video-mpv--native-set-property player "fake-set-fails" 1)
              (control-helpers-clean-p player))))
    (list control-test-writes '(-9 . "unsupported format for accessing property") t))))

(defconst control-test-refusals
  ;; (CALL RESULT-OR-ERROR libmpv calls: command set set-string get get-string)
  `(((vopa-video-mpv--native-command player '("a" 1)) (error wrong-type-argument) 0 0 0 0 0)
    ((vopa-video-mpv--native-command player '("a" . "b")) (error wrong-type-argument) 0 0 0 0 0)
    ((vopa-video-mpv--native-command player 42) (error wrong-type-argument) 0 0 0 0 0)
    ((vopa-video-mpv--native-command player nil) (-4 . "invalid command length") 0 0 0 0 0)
    ((vopa-video-mpv--native-command player ',(make-list 65 "x")) (-4 . "invalid command length") 0 0 0 0 0)
    ((vopa-video-mpv--native-command player ',(make-list 64 "x")) 0 1 0 0 0 0)
    ((vopa-video-mpv--native-set-property player "p" 'loud) (error wrong-type-argument) 0 0 0 0 0)
    ((vopa-video-mpv--native-set-property player "p" '(1)) (error wrong-type-argument) 0 0 0 0 0)
    ((vopa-video-mpv--native-set-property player "p" ,(expt 2 64)) (error overflow-error) 0 0 0 0 0)
    ((vopa-video-mpv--native-set-property player "p" ,(- -1 (expt 2 63))) (error overflow-error) 0 0 0 0 0)
    ((vopa-video-mpv--native-set-property player 'p 1) (error wrong-type-argument) 0 0 0 0 0)
    ((vopa-video-mpv--native-get-property player 42) (error wrong-type-argument) 0 0 0 0 0)
    ((vopa-video-mpv--native-get-property player 42 'string) (error wrong-type-argument) 0 0 0 0 0)
    ((vopa-video-mpv--native-poll-events 42) (error wrong-type-argument) 0 0 0 0 0))
  "Bad arguments give Emacs's error or the module's own pair, and reach no libmpv call.")

(ert-deftest control-test-refused-arguments-reach-no-libmpv-call ()
  (vopa-test-load-module)
  (should
   (equal
    (control-helpers-on-fake
     `(let ((player (vopa-video-mpv--native-create)))
        (list (mapcar (lambda (row)
                        (cons (car row)
                              (control-helpers-calls-during
                               player '("mpv_command" "mpv_set_property" "mpv_set_property_string"
                                        "mpv_get_property" "mpv_get_property_string" "mpv_wait_event")
                               (lambda () (eval (car row) `((player . ,player)))))))
                      ',control-test-refusals)
              (control-helpers-clean-p player))))
    (list (mapcar (lambda (row) (append row '(0))) control-test-refusals) t))))

(defconst control-test-allocation-failures
  ;; (FAIL-AT CALL RESULT libmpv calls: command set-string)
  '((1 (vopa-video-mpv--native-command player '("a" "b")) (-2 . "out of memory") 0 0)
    (2 (vopa-video-mpv--native-command player '("a" "b")) (-4 . "command args must be strings") 0 0)
    (3 (vopa-video-mpv--native-command player '("a" "b")) (-4 . "command args must be strings") 0 0)
    (4 (vopa-video-mpv--native-command player '("a" "b")) 0 1 0)
    (1 (vopa-video-mpv--native-set-property player "p" "v") nil 0 0)
    (2 (vopa-video-mpv--native-set-property player "p" "v") nil 0 0)
    (3 (vopa-video-mpv--native-set-property player "p" "v") t 0 1)
    (1 (vopa-video-mpv--native-get-property player "p" 'string) nil 0 0))
  "The Nth allocation of a call fails: each path frees what it took.")

(ert-deftest control-test-allocation-failures-free-everything ()
  (vopa-test-load-module)
  (skip-unless (fboundp 'vopa-video-mpv--test-fail-alloc-after))
  (should
   (equal
    (control-helpers-on-fake
     `(let ((player (vopa-video-mpv--native-create)))
        (list (mapcar (lambda (row)
                        (cons (car row)
                              (cons (cadr row)
                                    (control-helpers-calls-during
                                     player '("mpv_command" "mpv_set_property_string")
                                     (lambda ()
                                       (vopa-video-mpv--test-fail-alloc-after (car row))
                                       (prog1 (eval (cadr row) `((player . ,player)))
                                         (vopa-video-mpv--test-fail-alloc-after 0)))))))
                      ',control-test-allocation-failures)
              (control-helpers-clean-p player))))
    (list control-test-allocation-failures t))))

(provide 'control-test)
;;; control-test.el ends here
