#pragma once
// The user-facing texts of the main program: one table of dotted keys ("cards.no_cards_info",
// "api.missing_param") in the current language, Turkish ("tr", the default) or English ("en").
//
// Both tables are built into the program as JSON documents. A file "<code>.json" of the same
// form (one object whose values are all texts) in a translations folder beside the executable
// replaces the built-in table of its language as a whole: keys it lacks show as the key itself.
//
// Thread safety: T, Tf, TranslateError and GetLanguage may be called from any thread (the UI
// thread, the card scan's task, the local service's request tasks) while SetLanguage runs;
// they share one read-write lock, and SetLanguage holds it for writing over the whole load.
// The Turkish table is loaded by a static initialiser, before main runs.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace orvane::i18n {

// The text of key in the current language; the key itself when the table lacks it.
std::string T(std::string_view key);

// T(key) with its placeholders (%s, %d, ...) filled from args. The text is never handed to a
// C printf: a text from a translation file with stray or surplus verbs (%n, %s%s%s, %999999d)
// yields marked-up output ("%!s(MISSING)") instead of reading memory.
std::string TfArgs(std::string_view key, std::span<const base::FormatArg> args);

template <class... A>
std::string Tf(std::string_view key, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return TfArgs(key, {});
  } else {
    const base::FormatArg list[] = {base::FormatArg(args)...};
    return TfArgs(key, list);
  }
}

// The message for a user that stands for err: the text of the first known error phrase found
// in err's text (ASCII letters compared without regard to case), else err's text unchanged.
std::string TranslateError(const Error& err);
// No error (nullptr, nullopt, a successful result): the empty text.
std::string TranslateError(const Error* err);
std::string TranslateError(const std::optional<Error>& err);
template <class V>
std::string TranslateError(const Result<V>& result) {
  return result.has_value() ? std::string() : TranslateError(result.error());
}

// Switches to "tr" or "en" (exactly these, lower case). Errors: "unsupported language: %s";
// "failed to parse translations: %w" for a translation file that is no JSON object of texts.
// On error the table and the current language stay as they were.
Result<void> SetLanguage(std::string_view code);
std::string GetLanguage();
// "tr", "en".
std::vector<std::string> GetAvailableLanguages();
// "Türkçe" for "tr", "English" for "en", the code itself for any other.
std::string GetLanguageName(std::string_view code);

// The pieces behind SetLanguage, open for tests and tools.
namespace internal {

using Table = std::map<std::string, std::string, std::less<>>;

// The two base folders of the translation file lookup.
struct LookupDirs {
  std::optional<std::filesystem::path> executableDir;  // nullopt: unknown, no file is tried
  std::filesystem::path workingDir;                    // empty: unknown, not searched
};

// Limits on a translation file, which anyone with write access beside the program can place.
struct TranslationFileLimits {
  size_t maxBytes = 4 << 20;
};

// The running executable's folder and the working directory.
LookupDirs DefaultLookupDirs();

// Where "<code>.json" is looked for, in order: <exe>/translations,
// <exe>/internal/i18n/translations, <working dir>/internal/i18n/translations.
std::vector<std::filesystem::path> TranslationFileCandidates(std::string_view code,
                                                             const LookupDirs& dirs);

// The contents of the first candidate that can be read: "translation file not found for: %s".
// A readable file over the size limit is taken, and fails as such, rather than skipped.
Result<std::string> LoadTranslationFile(std::string_view code, const LookupDirs& dirs,
                                        TranslationFileLimits limits = {});

// The built-in JSON document of "tr" or "en": "no translations available for language: %s".
Result<std::string_view> EmbeddedTranslations(std::string_view code);

// Decodes one JSON object whose values are all texts. The error is the cause alone; callers
// wrap it in "failed to parse translations".
Result<Table> ParseTranslations(std::string_view json);

// The table of code: its translation file when one is found, else its built-in document.
Result<Table> LoadTranslations(std::string_view code, const LookupDirs& dirs);

// SetLanguage with the lookup based on the given folders.
Result<void> SetLanguageFrom(std::string_view code, const LookupDirs& dirs);

// The comparison of TranslateError: false when text is shorter than pattern; true when both are
// equal byte for byte (so two empty texts match); otherwise false when either is empty, else
// whether pattern occurs in text with ASCII letters A-Z lowered in both.
bool ContainsIgnoreCase(std::string_view text, std::string_view pattern);

}  // namespace internal
}  // namespace orvane::i18n
