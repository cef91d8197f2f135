/*
 * tamsel: thumbnails from image files.
 *
 * Each operation reads one source file (PNG, JPEG, BMP, GIF, PSD, HDR, PIC,
 * PNM, TGA, and in a build with the libraries WebP, HEIF/HEIC and AVIF, TIFF;
 * recognised from its content), chooses a region, resamples it with a
 * Lanczos-3 filter and writes the destination file in the format its
 * extension names: "jpg"/"jpeg" (any case) gives JPEG at quality 90, "bmp"
 * gives a 24-bit BMP, "tga" a run-length RGBA TGA, "webp" a lossy WebP at
 * quality 90 (alpha kept in its lossless alpha plane), every other name an
 * RGBA PNG. JPEG and BMP are flattened onto white.
 * - WebP: lossy, lossless and alpha; an animation gives its first frame.
 *   HEIF and AVIF: the primary image and its alpha, turned and mirrored as
 *   its irot and imir properties say (an EXIF orientation inside the file is
 *   not applied as well); samples of 10 or 12 bits keep their top 8 bits, as
 *   16-bit PNG samples keep their high byte. TIFF: the first page, every
 *   photometric interpretation of libtiff's RGBA interface, read as stored
 *   (its Orientation tag, like a JPEG's, is the caller's to apply). The libraries' reasons end the
 *   decode message: "cannot decode '<input>': <reason>".
 * - Changes of behaviour: a destination named ".webp" got PNG bytes and one
 *   named ".tga" (also the batch's thumbnail of a tga source) got PNG bytes;
 *   they now get WebP and TGA. An existing destination is replaced only once the new
 * file has been written completely.
 *
 * Files and directories, which other users may share:
 * - The source is opened once (without blocking, so a named pipe cannot hang
 *   the call) and must be a regular file on that descriptor; its bytes are
 *   read whole and decoded from memory. A pipe, socket or device fails with
 *   "cannot decode '<input>': not a regular file". The memory of a JPEG's
 *   bytes already decoded may be given back during the call and, should the
 *   file need decoding again, read again through the same descriptor; a
 *   file cut short meanwhile then fails with
 *   "cannot decode '<input>': changed while read".
 * - Before decoding, a picture whose declared size no file of its length
 *   could encode (more than four times what the format's densest coding puts
 *   in that many bytes) is refused with
 *   "image too large for its file: <w>x<h> in <n> bytes", so a file of a few
 *   bytes cannot cost gigabytes. Ordinary pictures, also cut short in transit,
 *   stay far below that bound, and a picture of at most 16777216 pixels
 *   (64 MiB of RGBA) is never refused so.
 * - The destination's directory is opened once and the new file created
 *   relative to it, without a name while it is written where the file system
 *   allows (else under an unpredictable name, created exclusively, never
 *   following a link); only when complete does it take the destination's
 *   name. A run killed meanwhile leaves nothing, or at worst that temporary
 *   file. A symbolic link at the destination is replaced, not followed,
 *   unless it leads to one of the objects below.
 * - Links are followed one at a time, and only while every link of the chain
 *   belongs to root or the caller; a chain with a link of another user is not
 *   followed at all (the destination's name is replaced). What a chain leads
 *   to is judged on its own descriptor, and opened (never with O_TRUNC) only
 *   while it is still that object.
 * - A link (of such a chain) that leads to the process's own standard output
 *   or error (/dev/stdout, also when it is redirected to a file or a pipe) is
 *   written through that very descriptor, so a file opened for appending
 *   (>> app.log) is appended to and keeps what it held.
 * - A character device or named pipe (/dev/null, a FIFO) that belongs to root
 *   or the caller, named directly or at the end of such a chain, is written
 *   through; a FIFO is opened without waiting, so with nobody reading it the
 *   call fails at once (the encode message, errno ENXIO) instead of blocking.
 *   One of another user is replaced like a regular file, never opened. A
 *   block device or socket, named directly or at the end of such a chain, is
 *   refused with the encode message.
 * - When the directory takes no new file (no write permission, a read-only
 *   file system) but the destination is an existing regular file with no
 *   other hard link that the caller may write, that file is overwritten in
 *   place: the whole new file is
 *   encoded first and its length reserved on the disk before a byte changes,
 *   so a full disk keeps the earlier file. An I/O error or a crash during that
 *   write can still leave the earlier file partly overwritten; this is the
 *   one case in which a destination is not replaced atomically.
 *
 * Results: every operation returns 1 on success and 0 on failure. After a
 * failure tamsel_last_error() holds a one-line message naming the cause; after
 * a success it holds the empty string.
 *
 * Threads: the library starts none and keeps no state but the error slot,
 * which is one buffer for the whole process, and the WebP, HEIF and TIFF
 * libraries, each opened on the first file that needs it (from any thread)
 * and kept open. A host that calls from several
 * threads serialises the calls and reads (or copies) the message before its
 * next call.
 *
 * Limits: thumbnail sides lie in 1..4096; source pictures may be at most
 * 32768 pixels wide and 32768 pixels high.
 */
#ifndef TAMSEL_H
#define TAMSEL_H

#define TAMSEL_VERSION_MAJOR 1
#define TAMSEL_VERSION_MINOR 0
#define TAMSEL_VERSION_PATCH 0
#define TAMSEL_VERSION_STRING "1.0.0"

#if defined(_WIN32)
#define TAMSEL_API
#elif defined(__GNUC__)
#define TAMSEL_API __attribute__((visibility("default")))
#else
#define TAMSEL_API
#endif

/* No function lets an exception out: C++ callers may rely on it. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define TAMSEL_NOEXCEPT noexcept
#elif defined(__cplusplus)
#define TAMSEL_NOEXCEPT throw()
#else
#define TAMSEL_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Empties the error slot. Allocates nothing and sets nothing up; calling it
 * is optional and may be repeated. Returns 1. */
TAMSEL_API int tamsel_init(void) TAMSEL_NOEXCEPT;

/* Empties the error slot. Releases nothing, because nothing is held; the
 * operations keep working afterwards. */
TAMSEL_API void tamsel_cleanup(void) TAMSEL_NOEXCEPT;

/* The message of the most recent operation that returned 0, or the empty
 * string after one that returned 1. Never NULL; always the same pointer. The
 * text belongs to the library and changes with the next call: copy it to keep
 * it. Messages are at most 511 bytes. */
TAMSEL_API const char *tamsel_last_error(void) TAMSEL_NOEXCEPT;

/* Square thumbnail of size x size pixels from the largest centred square of
 * the source.
 *   input, output: paths of the source and the destination file.
 *   size: 1..4096.
 * Returns 1 when the destination was written, 0 otherwise. Messages:
 *   "square: NULL input/output", "square: size %d out of range 1..4096",
 *   "cannot decode '<input>': <reason>", "image too large: <w>x<h>",
 *   "image too large for its file: <w>x<h> in <n> bytes",
 *   "out of memory for <w>x<h> crop", "out of memory for <w>x<h> resize",
 *   "out of memory for resize", "out of memory",
 *   "cannot encode '<output>' (check the extension)". */
TAMSEL_API int tamsel_square(const char *input, const char *output, int size) TAMSEL_NOEXCEPT;

/* Thumbnail from the largest centred region of a fixed width:height ratio.
 *   ratio: 0 = 1:1, 1 = 4:3, 2 = 16:9, 3 = 3:2.
 *   size: the thumbnail's width, 1..4096; its height is size * den / num
 *         rounded to the nearest integer, halves upward.
 * Returns 1 or 0. Messages: those of tamsel_square with the prefix "aspect"
 * instead of "square", and "aspect: ratio %d out of range 0..3". */
TAMSEL_API int tamsel_aspect(const char *input, const char *output, int size,
                             int ratio) TAMSEL_NOEXCEPT;

/* Thumbnail of exactly width x height pixels from the region of the source
 * with the most edge detail (found on a copy reduced to at most 160 pixels on
 * its longer side; ties go to the centre). Where the region's shape differs
 * from the thumbnail's, it is stretched.
 *   width, height: each 1..4096 (width is checked first).
 * Returns 1 or 0. Messages: "smart: NULL input/output",
 *   "smart: size %d out of range 1..4096", and the stage messages listed for
 *   tamsel_square. */
TAMSEL_API int tamsel_smart(const char *input, const char *output, int width,
                            int height) TAMSEL_NOEXCEPT;

/* Square thumbnails of every file in input_dir whose name ends in png, jpg,
 * jpeg, bmp, tga, webp, heic, heif, avif, tif or tiff (any case; hidden files
 * are skipped) into output_dir, which is created with its missing parents
 * (mode 0755) when it is missing. Output names keep the stem; jpg, jpeg,
 * heic, heif, avif, tif and tiff sources get ".png", others keep their own
 * extension (and its format). input_dir and output_dir
 * must not be the same directory, and no source file is ever overwritten;
 * named pipes, sockets and devices are skipped without being opened, and so
 * are entries whose paths would exceed 4095 characters. Both directories are
 * held by descriptor from the moment they are opened: the input is listed
 * from its descriptor, each source opened once relative to it, and every
 * thumbnail created and renamed relative to the output's descriptor, so that
 * renaming or replacing either path during the run (by a link to the other,
 * say) changes nothing about what is read or where files go. A destination
 * that is the source file itself (a hard link, a bind mount) is skipped. A
 * symbolic link in input_dir is followed only while every link of its chain
 * belongs to root or the caller; another user's is skipped without being
 * opened. What is at a destination name is decided when the thumbnail takes
 * it, relative to the output's descriptor: a FIFO or link found or planted
 * there is replaced by the new file, never opened or followed. An output_dir
 * reached through a symbolic link of another user, or that is another user's
 * directory inside a sticky directory everyone may write (as /tmp), is
 * refused; levels the call creates itself are the caller's.
 * Returns 1 when at least one thumbnail was written, 0 otherwise. Messages:
 *   "batch: NULL input_dir/output_dir", "batch: size %d out of range 1..4096",
 *   "batch: cannot create output dir '%s'",
 *   "batch: output path '%s' is not a directory",
 *   "batch: output dir '%s' is the input directory",
 *   "batch: output dir '%s' is behind another user's link",
 *   "batch: output dir '%s' is another user's in a shared directory",
 *   "batch: cannot open directory '%s'", "batch: no images found in '%s'",
 *   "batch: no files could be processed in '%s'".
 * Messages of individual files are not kept. */
TAMSEL_API int tamsel_batch(const char *input_dir, const char *output_dir,
                            int size) TAMSEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TAMSEL_H */
