#pragma once
// HTML to PDF in a child process of its own (pdf_render.cpp, README.md "PDF").
#include <cstdint>
#include <map>
#include <string>

namespace gridlark::server {

struct Options;

// A marker layer to lay over a stored picture. Both are a stranger's bytes: they are decoded and
// drawn by the renderer, in its render place, under its limits, never by the service itself.
struct PdfOverlay {
    std::string picture;  // the stored picture's bytes; empty when there is none
    std::string layer;    // the layer's PNG bytes
};

// Renders one report of `account` once a render place is free for it: the document, its
// pictures (by key) and its overlays (by key; an overlay takes the place of a picture of the same
// key). Throws the answer of a report that cannot be rendered.
std::string renderPdf(const Options& options, const std::string& html,
                      const std::map<std::string, std::string>& pictures,
                      const std::map<std::string, PdfOverlay>& overlays, std::int64_t account);

// Removes the render folders a previous life of the service left (its renderers ended with it).
void clearRenderFolders(const Options& options);

}  // namespace gridlark::server
