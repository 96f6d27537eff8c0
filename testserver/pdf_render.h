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

// Several processes may share a data folder: each renders in a folder of its own under its
// "render" folder, held by a lock on "<folder>.lock" for as long as the process lives (the kernel
// lets go of it when the process ends, however it ends). Claiming sets options.renderDir and
// answers the lock's descriptor; throws when none can be made.
int claimRenderFolder(Options& options);
// Removes this process's render folder and lets go of its lock.
void releaseRenderFolder(const Options& options, int claim);
// Removes the render folders of processes no longer running (their renderers ended with them),
// and those an older version left directly in the "render" folder; the folders of running
// processes stay.
void clearRenderFolders(const Options& options);

}  // namespace gridlark::server
