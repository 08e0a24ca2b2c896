// What the HTML page embeds from other projects and from its own script file: the dygraphs
// charting library (its script, style sheet and copyright file, read where Debian's libjs-dygraphs
// installs them) and the script that draws the graphs with it. Each is the bytes of a text and a NUL,
// compiled in by CMake, with the SHA-256 digest of the text in the form a content security policy takes
// ("sha256-" and base64).
#pragma once

extern const unsigned char kDygraphsScript[];
extern const char kDygraphsScriptDigest[];
extern const unsigned char kDygraphsStyle[];
extern const char kDygraphsStyleDigest[];
extern const unsigned char kDygraphsCopyright[];
extern const char kDygraphsCopyrightDigest[];
extern const unsigned char kPageScript[];
extern const char kPageScriptDigest[];
