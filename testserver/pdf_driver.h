#pragma once
// The renderer's driver: the program the interpreter runs for every report (pdf_render.cpp starts
// it, hands it reports and ends it). Its pieces: how it loads, waits and takes one report, and what
// it writes (pdf_driver.cpp); the shortcuts it takes through the renderer's layout, with the rules
// laid over every document (pdf_layout.cpp); how a long document is cut into parts
// (pdf_parts.cpp).
#include <string>

namespace gridlark::server {

// The whole program, given to the interpreter as one argument.
const std::string& pdfDriverProgram();

// The pieces it is made of, each of whole lines at the program's top level, written as a raw
// text that opens with a line end of its own (dropped when the pieces are joined).
extern const char* const kDriverLayout;
extern const char* const kDriverParts;

// The rules laid over every document, written beside the driver as "renderer.css".
extern const char* const kRendererRules;

// Whether the document has elements enough for two parts; one with fewer renders whole.
bool mayBeCut(const std::string& html);

}  // namespace gridlark::server
