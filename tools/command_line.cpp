/*
 * Turns argv into a CommandLine in one pass from left to right and reports what it cannot accept.
 * Arguments that do not look like options are kept in order as operands; options either set a flag
 * or have their value found by option_value and then converted. The operands are not interpreted
 * in that pass: parse_ratio, parse_square_size, parse_box and parse_dimensions are separate
 * helpers for reading them afterwards. Problems go through usage_error, which prints them, and the
 * Parsed result tells the caller whether to run or to exit.
 */
#include "command_line.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "escape.hpp"
#include "output_name.hpp"
#include "tamsel.h"

namespace tamsel::tool {
namespace {

// Printed by usage_error when it is given no other usage, and above kHelp for --help.
constexpr const char *kUsage =
    "usage: tamsel square IN OUT SIZE\n"
    "       tamsel square -o PATTERN SIZE FILE...\n"
    "       tamsel aspect IN OUT SIZE RATIO\n"
    "       tamsel aspect -o PATTERN SIZE RATIO FILE...\n"
    "       tamsel smart IN OUT WIDTHxHEIGHT\n"
    "       tamsel smart -o PATTERN WIDTHxHEIGHT FILE...\n"
    "       tamsel fit IN OUT WIDTHxHEIGHT\n"
    "       tamsel crop IN OUT WIDTHxHEIGHT\n"
    "       tamsel batch [-v] [--format png|jpg|bmp|tga|webp] INDIR OUTDIR SIZE\n"
    "       tamsel --help | --version\n";

// The text contains %s and %d of its own, so it must reach printf as an argument and not as the
// format. Limits named here, such as 1..100 for the quality and the sides of a ratio, are enforced
// separately in the parsing code, so both places have to change together.
constexpr const char *kHelp =
    "Makes thumbnails from image files (PNG, JPEG, WebP, HEIC, AVIF,\n"
    "TIFF, BMP, GIF, PSD, HDR, PIC, PNM, TGA).\n"
    "The output format follows OUT's extension: .png, .jpg/.jpeg (JPEG), .bmp,\n"
    ".tga or .webp; other extensions are refused unless --format says what to write.\n"
    "\n"
    "  square IN OUT SIZE           SIZE x SIZE from the centred square (SIZE or\n"
    "                               SIZExSIZE)\n"
    "  aspect IN OUT SIZE RATIO     SIZE wide, from the centred region of RATIO\n"
    "                               (W:H with each side 1..100, portrait too, or\n"
    "                               the index 0..3 of 1:1, 4:3, 16:9, 3:2)\n"
    "  smart IN OUT WIDTHxHEIGHT    exactly WIDTH x HEIGHT, from the most detailed region\n"
    "                               (stretched where the size nears the picture's)\n"
    "  fit IN OUT WIDTHxHEIGHT      the whole picture inside the box, aspect kept,\n"
    "                               never enlarged unless --enlarge; WIDTHx or\n"
    "                               xHEIGHT bound one side only\n"
    "  crop IN OUT WIDTHxHEIGHT     exactly WIDTH x HEIGHT, from the most detailed region\n"
    "                               of that ratio, never stretched\n"
    "  batch INDIR OUTDIR SIZE      square thumbnails of every png, jpg, jpeg, bmp, tga,\n"
    "                               webp, heic, heif, avif, tif and tiff file of INDIR\n"
    "                               into OUTDIR (created if missing; named after each\n"
    "                               file, the extension --format's)\n"
    "\n"
    "  IN may be - (standard input), OUT may be - (standard output, PNG unless\n"
    "  --format). With -o, every command but batch takes any number of FILEs.\n"
    "\n"
    "  -o, --output PATTERN         lists: where each thumbnail goes; %s is the\n"
    "                               file's stem, %d its directory's name, a trailing\n"
    "                               / names a directory (%s.png in it); relative to\n"
    "                               each file's directory\n"
    "  -j, --jobs N                 lists and batch: N worker processes (0: one per\n"
    "                               CPU the process may use)\n"
    "      --format png|jpg|bmp|tga|webp  write this format whatever the name says\n"
    "      --quality N              JPEG and WebP quality, 1..100 (default 90)\n"
    "      --antialias              resample with Lanczos-3 widened by the reduction\n"
    "                               factor (no aliasing on fine detail; decodes the\n"
    "                               whole picture); by default the library's kernel\n"
    "      --enlarge                fit: enlarge a picture smaller than the box\n"
    "      --no-rotate              keep the stored orientation (by default a picture\n"
    "                               with an EXIF orientation is turned upright first)\n"
    "      --no-clobber             keep existing destination files\n"
    "  -v, --verbose                lists and batch: also list skipped files (and a\n"
    "                               batch's failed ones) with the reason\n"
    "  -q, --quiet                  no progress, counts or warnings\n"
    "  -h, --help                   show this help\n"
    "      --version                show the version\n"
    "\n"
    "Sizes lie in 1..4096. square, aspect (with 1:1, 4:3, 16:9 or 3:2) and smart\n"
    "give the library's bytes unless --antialias or --quality is given. Exit status:\n"
    "0 every file converted, 1 a file failed, 2 the command line is wrong.\n";

// An argument that looks like an option: "-x" or "--x", but neither "-"
// (standard input or output) nor a negative number, which is an operand (the
// library reports it as out of range).
bool looks_like_option(const char *argument) {
  // Only the character after the dash decides: "-5" and "-5x" are operands, "--5" is an option. An
  // empty argument is an operand too.
  return argument[0] == '-' && argument[1] != '\0' && !(argument[1] >= '0' && argument[1] <= '9');
}

// The value of an option given as "--name=VALUE", "--name VALUE", "-xVALUE"
// or "-x VALUE"; null when it is not this option. Moves index past a value
// taken from the next argument; missing is set when there is none.
const char *option_value(int argc, char **argv, int &index, const char *long_name,
                         const char *short_name, bool &missing) {
  const char *argument = argv[index];
  const std::size_t long_length = std::strlen(long_name);
  // The long name must be followed by '=' or the end: "--jobs=4" gives "4" and "--jobs=" an empty
  // value, while "--jobsx" is not this option. A null result leaves index alone, so the caller can
  // try one option after another.
  if (std::strncmp(argument, long_name, long_length) == 0) {
    if (argument[long_length] == '=') {
      return argument + long_length + 1;
    }
    if (argument[long_length] != '\0') {
      return nullptr;
    }
  } else if (short_name != nullptr &&
             std::strncmp(argument, short_name, std::strlen(short_name)) == 0) {
    // This relies on a short name being a dash and one letter. "-j4" gives "4"; "-j=4" gives "=4",
    // which parse_int then refuses.
    if (argument[2] != '\0') {
      return argument + 2;
    }
  } else {
    return nullptr;
  }
  // The result must not be null here, or the caller would take the argument for some other option
  // and end at "unknown option". Callers therefore look at missing before they use the value.
  if (index + 1 >= argc) {
    missing = true;
    return argument;
  }
  // The next argument is taken as it is, even when it starts with a dash: "-o -v" sets the pattern
  // to "-v".
  return argv[++index];
}

} // namespace

int usage_error(const std::string &problem, const char *subject, const char *usage) {
  std::string text = problem;
  if (subject != nullptr) {
    text += " '";
    text += subject;
    text += "'";
  }
  print_message(text);
  std::fputs(usage != nullptr ? usage : kUsage, stderr);
  return kExitUsage;
}

bool parse_int(const char *text, int &value) {
  const char *last = text + std::strlen(text);
  // from_chars accepts a minus but neither a plus nor leading blanks, and it stops at the first
  // character that does not fit. The end is compared for that reason: "12x" returns false although
  // value is already 12, so callers must not use value after a false.
  const auto [end, error] = std::from_chars(text, last, value);
  return error == std::errc() && end == last && last != text;
}

bool parse_ratio(const char *text, int &ratio, int &num, int &den) {
  static constexpr std::string_view kNames[] = {"1:1", "4:3", "16:9", "3:2"};
  num = 0;
  den = 0;
  // A match sets ratio and leaves num at 0, which is how a caller can tell it from a free W:H.
  // Nothing is reduced: "8:6" is not found here and ends as num 8 and den 6, with ratio untouched.
  for (int index = 0; index < 4; ++index) {
    if (text == kNames[index]) {
      ratio = index;
      return true;
    }
  }
  const std::string_view whole = text;
  const auto colon = whole.find(':');
  if (colon == std::string_view::npos) {
    return parse_int(text, ratio);
  }
  // parse_int needs terminated strings, hence the copies. A second colon stays in the second part,
  // so "4:3:2" is refused there.
  const std::string first(whole.substr(0, colon));
  const std::string second(whole.substr(colon + 1));
  int w = 0;
  int h = 0;
  if (!parse_int(first.c_str(), w) || !parse_int(second.c_str(), h) || w < 1 || w > 100 || h < 1 ||
      h > 100) {
    return false;
  }
  num = w;
  den = h;
  return true;
}

bool parse_square_size(const char *text, int &size) {
  // "200x200" fails as a plain number and goes on to the two sides. Neither way checks the range,
  // so 0 or 5000 passes here.
  if (parse_int(text, size)) {
    return true;
  }
  int width = 0;
  int height = 0;
  if (!parse_dimensions(text, width, height) || width != height) {
    return false;
  }
  size = width;
  return true;
}

bool parse_box(const char *text, int &width, int &height) {
  const std::string_view whole = text;
  const auto cut = whole.find_first_of("xX");
  // Once an x is found, a length of 1 means the text is "x" alone, which would leave both sides
  // open.
  if (cut == std::string_view::npos || whole.size() == 1) {
    return false;
  }
  const std::string first(whole.substr(0, cut));
  const std::string second(whole.substr(cut + 1));
  width = 0;
  height = 0;
  // Since 0 marks an open side, a written 0 is refused: "200x" gives 200 and 0, but "0x150" fails.
  // Negative numbers pass.
  return (first.empty() || (parse_int(first.c_str(), width) && width != 0)) &&
         (second.empty() || (parse_int(second.c_str(), height) && height != 0));
}

bool parse_dimensions(const char *text, int &width, int &height) {
  const std::string_view whole = text;
  const auto cut = whole.find_first_of("xX");
  if (cut == std::string_view::npos) {
    return false;
  }
  const std::string first(whole.substr(0, cut));
  const std::string second(whole.substr(cut + 1));
  // Both sides are required, as parse_int refuses an empty text: "200x" fails, though width is 200
  // by then.
  return parse_int(first.c_str(), width) && parse_int(second.c_str(), height);
}

Parsed parse_command_line(int argc, char **argv, CommandLine &line) {
  bool options_ended = false;
  for (int index = 1; index < argc; ++index) {
    const char *argument = argv[index];
    if (options_ended || !looks_like_option(argument)) {
      // Only the pointer is kept, so argv has to outlive line.
      line.operands.push_back(argument);
      continue;
    }
    bool missing = false;
    const char *value = nullptr;
    if (std::strcmp(argument, "--") == 0) {
      options_ended = true;
    } else if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
      // Help acts at once: arguments after it are not looked at, while a mistake before it has
      // already ended the parse.
      std::printf("%s\n%s", kUsage, kHelp);
      return Parsed::exit_ok;
    } else if (std::strcmp(argument, "--version") == 0) {
      std::printf("tamsel %s\n", TAMSEL_VERSION_STRING);
      return Parsed::exit_ok;
    } else if (std::strcmp(argument, "-v") == 0 || std::strcmp(argument, "--verbose") == 0) {
      line.verbose = true;
    } else if (std::strcmp(argument, "-q") == 0 || std::strcmp(argument, "--quiet") == 0) {
      line.quiet = true;
    } else if (std::strcmp(argument, "--no-rotate") == 0) {
      line.settings.rotate = false;
    } else if (std::strcmp(argument, "--no-clobber") == 0) {
      line.settings.no_clobber = true;
    } else if (std::strcmp(argument, "--antialias") == 0) {
      line.settings.antialias = true;
    } else if (std::strcmp(argument, "--enlarge") == 0) {
      line.settings.enlarge = true;
    } else if ((value = option_value(argc, argv, index, "--quality", nullptr, missing)) !=
               nullptr) {
      if (missing) {
        usage_error("missing value for", argument);
        return Parsed::exit_usage;
      }
      if (!parse_int(value, line.settings.quality) || line.settings.quality < 1 ||
          line.settings.quality > 100) {
        usage_error("invalid quality (1..100)", value);
        return Parsed::exit_usage;
      }
    } else if ((value = option_value(argc, argv, index, "--jobs", "-j", missing)) != nullptr) {
      if (missing) {
        usage_error("missing value for", argument);
        return Parsed::exit_usage;
      }
      // 0 is let through because the help gives it a meaning. jobs_given lets a caller tell "-j 1"
      // from the default of 1.
      if (!parse_int(value, line.jobs) || line.jobs < 0) {
        usage_error("invalid number of jobs", value);
        return Parsed::exit_usage;
      }
      line.jobs_given = true;
    } else if ((value = option_value(argc, argv, index, "--output", "-o", missing)) != nullptr) {
      if (missing) {
        usage_error("missing value for", argument);
        return Parsed::exit_usage;
      }
      // The flag is needed because "--output=" gives an empty pattern, the same as the default.
      line.pattern_given = true;
      line.pattern = value;
    } else if ((value = option_value(argc, argv, index, "--format", nullptr, missing)) != nullptr) {
      if (missing) {
        usage_error("missing value for", argument);
        return Parsed::exit_usage;
      }
      const auto format = format_named(value);
      if (!format) {
        usage_error("unknown format (png, jpg, bmp, tga or webp)", value);
        return Parsed::exit_usage;
      }
      line.settings.format_given = true;
      line.settings.format = *format;
    } else {
      // Flags are matched whole, so "-vq" and "--quiet=1" end here as well.
      usage_error("unknown option", argument);
      return Parsed::exit_usage;
    }
  }
  // This waits until after the loop because the two may come in either order.
  if (line.verbose && line.quiet) {
    usage_error("-v and -q exclude each other", nullptr);
    return Parsed::exit_usage;
  }
  return Parsed::run;
}

} // namespace tamsel::tool
