// HTML to PDF with WeasyPrint as a child process: an argument list (no shell), a time-out, a
// limit on the size of what it writes, and nothing to read but what the request brought. The
// document is a stranger's text: left to the renderer, a link, a picture, a style sheet or an
// attachment could name any file the service can read (its database, its mails) or any address
// of its network, and put what it finds into the PDF.
#include "pdf_render.h"
#include "request_limits.h"
#include "service.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace gridlark::server {

namespace {

std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// The renderer's driver. Every resource the document names goes through `fetch`, which serves
// only `data:` URLs and the pictures sent with the request (read into memory before rendering,
// under an origin that is never contacted); anything else, `file:` and the network included, is
// refused, and the renderer leaves it out. Attachments (<link rel=attachment>, <a rel=attachment>)
// are dropped whatever they name.
//
// The renderer lays a document out in one thread at some milliseconds per table cell, so a long
// report is cut into parts that render side by side, each in a process forked from the driver
// (the renderer already loaded), and the parts' PDFs are joined. A part ends between two rows of
// a table, never before a row's nested tables nor within the first rows of a table; the next part
// opens the same elements again (marked continued) and goes on with the following row, as the
// next page would. Each part starts on a new page, so the page before a cut may end early; the
// text, its order and the look of every row stay those of the whole document. A document that
// cannot be cut (or when the joining tool is missing) renders whole, in one process.
//
// The driver is loaded once, before any report comes, in a folder of its own: it loads the
// renderer and its rules, lays out a line of text (fonts found and loaded), and waits, named
// "pdf-waiting". It has read nothing of any account. For each report the service sends it a
// folder and one end of a socket; it forks a process for that report alone, a child of the
// service rather than of itself (the service waits for it, ends its group and sees it end as it
// would a process it started), and answers its id. That process, named "pdf-render" with every
// part it forks, takes the report's folder and socket and ends with the report: two reports never
// share one, and what one report's pictures or fonts left in a process is gone with it. It waits
// for one line on its socket, the number of processes it may use, written once the document and
// its pictures are in its folder, and answers one byte when it has taken the line; a closed socket
// ends it, its folder removed. The loaded driver ends when its own socket closes (the service
// gone or done with it), its folder removed.
//
// The request line also gives the render's seconds and the pixels a picture may have. The render
// keeps a deadline of its own (an alarm in the driver and in every part, and as much processor
// time), so that it ends even when nobody is left to end it; the service, and the driver for each
// part, end it as well when they die (the parent-death signal). Every picture is decoded here,
// under the render's memory limit and deadline, and one of more pixels than allowed is left out as
// an unreadable one is; the marker layers of overlays are drawn over their pictures here too.
const char* const kDriver = R"py(
import copy, ctypes, gc, io, os, re, resource, shutil, signal, socket, subprocess, sys, time, warnings
libc = ctypes.CDLL(None)
# The interpreter keeps its small objects (nearly all of a layout's) in blocks of 1 MB that it
# maps one by one, in pages of 4 KB: a report's process took some fourteen thousand faults on
# them, and a fault is dear on a virtual machine. The blocks come from the C heap instead, mapped
# in pages of 2 MB (the tunables the service sets): half the faults, and fewer misses of the
# address translations (a fifth less processor time in user mode). A block the interpreter gives
# back is kept, `free` being handed the null context: blocks made before this line were mapped
# apart and must never reach the heap's `free`. A report's process ends with its report; keeping
# them raised its peak memory by some 5 %.
class BlockAllocator(ctypes.Structure):
    _fields_ = [('context', ctypes.c_void_p), ('take', ctypes.c_void_p), ('give_back', ctypes.c_void_p)]
blocks = BlockAllocator(None, ctypes.cast(libc.realloc, ctypes.c_void_p), ctypes.cast(libc.free, ctypes.c_void_p))
ctypes.pythonapi.PyObject_SetArenaAllocator(ctypes.byref(blocks))
def name(text):
    try:
        libc.prctl(15, text, 0, 0, 0)
    except Exception:
        pass
def die_with(parent):
    # PR_SET_PDEATHSIG: killed when the process that started this one ends; it may have ended already.
    libc.prctl(1, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(1)
import weasyprint
from weasyprint import CSS, HTML, default_url_fetcher
from PIL import Image, ImageChops, ImageSequence
# The picture formats, which the first picture of every report would otherwise import anew.
Image.preinit()
import html5lib
from xml.etree import ElementTree
import weasyprint.css as styles
from weasyprint.formatting_structure import boxes, build as boxes_build
from weasyprint.layout import (background as background_layout, block as block_layout, float as float_layout,
                               inline as inline_layout, page as page_layout, percent, preferred as preferred_layout,
                               table as table_layout)
from weasyprint.text import line_break
# The shortcuts below stand on the renderer's internals as they are in this version, read and
# measured on it; under any other the renderer runs as installed, only slower. Each keeps what it
# learns on the objects of one document (its styles, its layout), so nothing of one report
# reaches another, even were two rendered by one process.
SHORTCUTS = weasyprint.__version__ == '57.2'
RENDERER = weasyprint.__version__ + (' with shortcuts' if SHORTCUTS else ' as installed')
number_texts = {}
if SHORTCUTS:
    # A report is thousands of rows of alike cells, and the renderer computed the style of each cell
    # anew (a sixth of a report's processor time). An element whose rules are the same objects, in
    # the same order, as another's, under the very same parent style, computes to the same style: it
    # takes that one.
    # Not shared: pages, pseudo-elements, the root, and elements whose style reads their own
    # attributes (links, anchors, languages, contents, strings, bookmarks).
    OWN_ATTRIBUTES = frozenset(('anchor', 'link', 'lang', 'string_set', 'bookmark_label', 'bookmark_level', 'content'))
    compute_each = styles.StyleFor.set_computed_styles
    def compute_shared(self, element, parent, root=None, pseudo_type=None, base_url=None, target_collector=None):
        cascaded_styles = self._cascaded_styles
        cascaded = cascaded_styles.get((element, None), {})
        if (pseudo_type is not None or parent is None or isinstance(element, styles.PageType) or
                not OWN_ATTRIBUTES.isdisjoint(cascaded)):
            return compute_each(self, element, parent, root, pseudo_type, base_url, target_collector)
        known = self.__dict__.setdefault('gridlark_alike', {})
        parent_style = self._computed_styles[parent, None]
        key = (id(parent_style), tuple([(name, id(value), weight) for name, (value, weight) in cascaded.items()]))
        try:
            found = known.get(key)
        except TypeError:
            return compute_each(self, element, parent, root, pseudo_type, base_url, target_collector)
        if found is None:
            compute_each(self, element, parent, root, pseudo_type, base_url, target_collector)
            # The rules and the parent are kept with it: their ids stay theirs while the key is in use.
            known[key] = (self._computed_styles[element, None], cascaded, parent_style)
            return
        self._computed_styles[element, None] = found[0]
        # What the renderer's own computing does besides: a marker only for list items.
        for pseudo in (None, 'before', 'after'):
            if 'list-item' in cascaded_styles.get((element, pseudo), {}).get('display', ((),))[0]:
                break
        else:
            cascaded_styles.pop((element, 'marker'), None)
    styles.StyleFor.set_computed_styles = compute_shared
    # Styling matched every element against every rule of every sheet (the renderer's own sheet
    # has some twenty rules for each table cell) and merged what matched, a fifth of a report's
    # processor time, for rows of cells that are all alike. A rule that reads only the element's
    # name and attributes and those of its ancestors (no siblings, children, contents or
    # languages) matches alike for elements of the same names and attributes all the way up: such
    # rules are matched once for each such chain, the others for each element, and what an
    # element's matches merge to is kept for the next element of the same chain and the same other
    # matches.
    from cssselect2 import Matcher, SORT_KEY
    # What the tests of such rules read (cssselect2 compiles each rule to a test of an element).
    LOCAL = frozenset(('local_name', 'in_html_document', 'namespace_url', 'classes', 'id', 'etree_element', 'attrib',
                       'get', 'startswith', 'endswith', 'parent', 'ancestors', 'split_whitespace', 'ascii_lower',
                       'any', 'next'))
    def reads_only_local(code):
        return set(code.co_names) <= LOCAL and all(reads_only_local(inner) for inner in code.co_consts
                                                   if hasattr(inner, 'co_names'))
    def split_matcher(matcher):
        # The rules of a sheet apart: kept with the sheet (the renderer's own sheets are split once,
        # in the driver, for every report).
        split = matcher.__dict__.get('gridlark_split')
        if split is None:
            local, other = Matcher(), Matcher()
            for name in ('id_selectors', 'class_selectors', 'lower_local_name_selectors', 'namespace_selectors'):
                for key, entries in getattr(matcher, name).items():
                    for entry in entries:
                        place = local if reads_only_local(entry[0].__code__) else other
                        getattr(place, name).setdefault(key, []).append(entry)
            for name in ('lang_attr_selectors', 'other_selectors'):
                for entry in getattr(matcher, name):
                    getattr(local if reads_only_local(entry[0].__code__) else other, name).append(entry)
            split = matcher.gridlark_split = (local, other)
        return split
    def style_for_shared(self, html, sheets, presentational_hints, target_collector):
        # The renderer's own StyleFor.__init__, but for the matching and merging.
        self._cascaded_styles = cascaded_styles = {}
        self._computed_styles = {}
        self._sheets = sheets
        for specificity, attributes in styles.find_style_attributes(html.etree_element, presentational_hints,
                                                                    html.base_url):
            element, declarations, base_url = attributes
            style = cascaded_styles.setdefault((element, None), {})
            for name, values, importance in styles.preprocess_declarations(base_url, declarations):
                precedence = styles.declaration_precedence('author', importance)
                weight = (precedence, specificity)
                old_weight = style.get(name, (None, None))[1]
                if old_weight is None or old_weight <= weight:
                    style[name] = values, weight
        split = [(split_matcher(sheet.matcher), origin, sheet_specificity) for sheet, origin, sheet_specificity in sheets]
        chains, chain_of, merged = {}, {}, {}
        for element in html.wrapper_element.iter_subtree():
            etree = element.etree_element
            parent = element.parent.etree_element if element.parent else None
            # The element's name and attributes (its style attribute among them) and its parent's chain.
            chain = chains.setdefault((etree.tag, tuple(etree.attrib.items()), chain_of.get(parent)), len(chains))
            chain_of[etree] = chain
            others = [other.match(element) for (local, other), _, _ in split]
            key = (chain, tuple((at, match[1]) for at, matches in enumerate(others) for match in matches))
            known = merged.get(key)
            if known is None:
                pseudo_types = {None}
                for ((local, other), origin, sheet_specificity), other_matches in zip(split, others):
                    matches = local.match(element)
                    if other_matches:
                        matches = sorted(matches + other_matches, key=SORT_KEY)
                    for specificity, order, pseudo_type, declarations in matches:
                        specificity = sheet_specificity or specificity
                        pseudo_types.add(pseudo_type)
                        style = cascaded_styles.setdefault((etree, pseudo_type), {})
                        for name, values, importance in declarations:
                            precedence = styles.declaration_precedence(origin, importance)
                            weight = (precedence, specificity)
                            old_weight = style.get(name, (None, None))[1]
                            if old_weight is None or old_weight <= weight:
                                style[name] = values, weight
                merged[key] = {pseudo_type: dict(cascaded_styles[etree, pseudo_type]) for pseudo_type in pseudo_types
                               if (etree, pseudo_type) in cascaded_styles}
            else:
                for pseudo_type, cascaded in known.items():
                    cascaded_styles[etree, pseudo_type] = dict(cascaded)
            self.set_computed_styles(etree, root=html.etree_element, parent=parent, base_url=html.base_url,
                                     target_collector=target_collector)
        for element, pseudo_type in cascaded_styles:
            if pseudo_type and not isinstance(element, styles.PageType):
                self.set_computed_styles(element, pseudo_type=pseudo_type, root=html.etree_element, parent=element,
                                         base_url=html.base_url, target_collector=target_collector)
        self._cascaded_styles.clear()
    styles.StyleFor.__init__ = style_for_shared
    # Elsewhere the renderer writes into an element's style only what that style alone decides, the
    # same for every element sharing it; the collapsed borders of a table are the exception, each of
    # its boxes given the widths of its own edges. There each box writes into a copy of its own, and
    # boxes that shared a style and got the same edges share again.
    collapse_each = boxes_build.collapse_table_borders
    EDGES = tuple('border_%s_%s' % (side, what) for side in ('top', 'right', 'bottom', 'left')
                  for what in ('style', 'width', 'color'))
    def collapse_shared(table, grid_width, grid_height):
        members = [table]
        for group in table.children:
            members.append(group)
            for row in group.children:
                members.append(row)
                members.extend(row.children)
        for group in table.column_groups:
            members.append(group)
            members.extend(group.children)
        before = [box.style for box in members]
        for box in members:
            box.style = box.style.copy()
        grids = collapse_each(table, grid_width, grid_height)
        alike = {}
        for box, style in zip(members, before):
            box.style = alike.setdefault((id(style),) + tuple(box.style[name] for name in EDGES), box.style)
        return grids
    boxes_build.collapse_table_borders = collapse_shared
    # Wrapping a table in its block moves the table's margins and placement to the wrapper by
    # writing into the table's style: a table sharing its style with alike tables gets a copy of its
    # own first, or the next alike table would find them moved already.
    wrap_each = boxes_build.wrap_table
    def wrap_own(box, children):
        box.style = box.style.copy()
        return wrap_each(box, children)
    boxes_build.wrap_table = wrap_own

    # An anonymous box (each line of text, each text run, each wrapper the renderer adds) got a style
    # of its own that looked every property up in its parent's anew, some forty look-ups a box. The
    # anonymous boxes of one parent style now start from properties looked up once for all of them:
    # each still gets a style of its own (some are written to after), a copy of the shared one.
    class Anonymous(styles.AnonymousStyle):
        def __init__(self, alike):
            dict.update(self, alike)
            self.parent_style = alike.parent_style
            self.specified = self
            self.cache = alike.cache
            self.alike = alike
            self.own = False
        def __missing__(self, key):
            value = self.alike[key]
            dict.__setitem__(self, key, value)
            return value
        # Written to: no longer the style of every anonymous box of its parent (see split_shared).
        def __setitem__(self, key, value):
            self.own = True
            dict.__setitem__(self, key, value)
        def __delitem__(self, key):
            self.own = True
            dict.__delitem__(self, key)
        def update(self, *args, **kwargs):
            self.own = True
            dict.update(self, *args, **kwargs)
        def setdefault(self, key, default=None):
            self.own = True
            return dict.setdefault(self, key, default)
        def pop(self, *args):
            self.own = True
            return dict.pop(self, *args)
    cascade_each = boxes.computed_from_cascaded
    # What the layout and the drawing read of an anonymous box's style (others are looked up when
    # read).
    READ = (
        'margin_top', 'margin_right', 'margin_bottom', 'margin_left', 'padding_top', 'padding_right',
        'padding_bottom', 'padding_left', 'width', 'min_width', 'max_width', 'height', 'min_height', 'max_height',
        'box_sizing', 'font_size', 'font_language_override', 'lang', 'font_family', 'font_style', 'font_stretch',
        'font_weight', 'line_height', 'anchor', 'border_top_left_radius', 'border_top_right_radius',
        'border_bottom_right_radius', 'border_bottom_left_radius', 'visibility', 'image_orientation',
        'background_image', 'background_color', 'transform', 'bookmark_level', 'bookmark_state', 'link', 'opacity',
        'overflow', 'color', 'outline_color', 'outline_style', 'page', 'font_variation_settings',
        'font_variant_ligatures', 'font_variant_position', 'font_variant_caps', 'font_variant_numeric',
        'font_variant_alternates', 'font_variant_east_asian', 'font_feature_settings', 'text_indent', 'direction',
        'box_decoration_break', 'text_decoration_line', 'font_kerning', 'word_spacing', 'letter_spacing',
        'overflow_wrap', 'vertical_align', 'text_decoration_color', 'text_align_all', 'text_align_last')
    def cascade_shared(element, cascaded, parent_style, pseudo_type=None, root_style=None, base_url=None,
                       target_collector=None):
        if cascaded or parent_style is None:
            return cascade_each(element, cascaded, parent_style, pseudo_type, root_style, base_url, target_collector)
        if type(parent_style) is Anonymous and not parent_style.own:
            # An anonymous box in an anonymous box (a text in its line) takes every property from
            # its parent, whose own are those of the shared style.
            return Anonymous(parent_style.alike)
        alike = parent_style.__dict__.get('gridlark_anonymous')
        if alike is None:
            # Boxes are made before any is laid out: what will be read is looked up at once, so that
            # each box starts with it.
            alike = styles.AnonymousStyle(parent_style)
            for name in READ:
                alike[name]
            parent_style.gridlark_anonymous = alike
        return Anonymous(alike)
    boxes.computed_from_cascaded = cascade_shared
    # Breaking a line of text asks the text engine to lay the text out, and a report repeats the same
    # texts in alike cells (headings, units, names of places, empty notes). The same text in the same
    # width, in the style of the anonymous boxes of one parent style, breaks the same way: the first
    # answer is kept with the document's layout and each later box gets a copy of its text layout (the
    # drawing sets it up again for that box, and may change its text).
    split_each = line_break.split_first_line
    def split_shared(text, style, context, max_width, justification_spacing, is_line_start=True, minimum=False):
        if context is None or type(style) is not Anonymous or style.own:
            return split_each(text, style, context, max_width, justification_spacing, is_line_start, minimum)
        known = context.__dict__.setdefault('gridlark_lines', {})
        key = (text, id(style.alike), max_width, justification_spacing, is_line_start, minimum)
        found = known.get(key)
        if found is None:
            # The shared style is kept with the answer: its id stays its own while the key is in use.
            found = known[key] = (split_each(text, style, context, max_width, justification_spacing, is_line_start,
                                             minimum), style.alike)
        layout, length, resume_at, width, height, baseline = found[0]
        copy = line_break.Layout.__new__(line_break.Layout)
        copy.__dict__.update(layout.__dict__)
        return copy, length, resume_at, width, height, baseline
    line_break.split_first_line = split_shared
    inline_layout.split_first_line = split_shared
    preferred_layout.split_first_line = split_shared
    # Each box's lengths in percentages of its container (margins, paddings, sizes, some three
    # hundred thousand in a report) were resolved one by one, for cells alike in style and width.
    # What they resolve to depends on the style, the container's size, whether the box is a page and
    # the flex direction: resolved once for each, kept with the style, and given to each later box.
    # A box whose anonymous style has been written to resolves its own.
    percentages_each = percent.resolve_percentages
    RESOLVED = ('margin_top', 'margin_right', 'margin_bottom', 'margin_left', 'padding_top', 'padding_right',
                'padding_bottom', 'padding_left', 'width', 'min_width', 'max_width', 'height', 'min_height',
                'max_height', 'border_top_width', 'border_right_width', 'border_bottom_width', 'border_left_width')
    def percentages_shared(box, containing_block, main_flex_direction=None):
        style = box.style
        if type(style) is Anonymous:
            if style.own:
                return percentages_each(box, containing_block, main_flex_direction)
            style = style.alike
        if isinstance(containing_block, boxes.Box):
            key = (containing_block.width, containing_block.height)
        else:
            key = tuple(containing_block)
        key += (isinstance(box, boxes.PageBox), main_flex_direction)
        known = style.__dict__.get('gridlark_percentages')
        if known is None:
            known = style.gridlark_percentages = {}
        found = known.get(key)
        if found is None:
            percentages_each(box, containing_block, main_flex_direction)
            known[key] = tuple([getattr(box, name) for name in RESOLVED])
        else:
            box.__dict__.update(zip(RESOLVED, found))
    for module in (percent, inline_layout, table_layout, block_layout, float_layout, page_layout):
        module.resolve_percentages = percentages_shared
    # Square corners, the corners of nearly every box, need no resolving against the box's size; and
    # a box without a background colour or picture has no background to lay out. Both are known from
    # the style alone, kept with it.
    def holder_of(style):
        # The style a box's own reads are those of (none for an anonymous style written to).
        if type(style) is Anonymous:
            return None if style.own else style.alike
        return style
    radii_each = percent.resolve_radii_percentages
    CORNERS = tuple('border_%s_radius' % corner for corner in ('top_left', 'top_right', 'bottom_right', 'bottom_left'))
    SQUARE = (0, 0)
    def radii_shared(box):
        holder = holder_of(box.style)
        if holder is None:
            return radii_each(box)
        square = holder.__dict__.get('gridlark_square')
        if square is None:
            square = holder.gridlark_square = all((0, 'px') in holder[name] for name in CORNERS)
        if not square:
            return radii_each(box)
        box.border_top_left_radius = box.border_top_right_radius = SQUARE
        box.border_bottom_right_radius = box.border_bottom_left_radius = SQUARE
    percent.resolve_radii_percentages = radii_shared
    background_layout.resolve_radii_percentages = radii_shared
    from weasyprint.draw import get_color
    backgrounds_each = background_layout.layout_box_backgrounds
    def backgrounds_shared(page, box, get_image_from_uri, layout_children=True, style=None):
        holder = holder_of(box.style)
        if style is not None or box is page or holder is None:
            return backgrounds_each(page, box, get_image_from_uri, layout_children, style)
        bare = holder.__dict__.get('gridlark_bare')
        if bare is None:
            bare = holder.gridlark_bare = holder['visibility'] == 'hidden' or (
                not any(kind == 'url' or value for kind, value in holder['background_image']) and
                get_color(holder, 'background_color').alpha == 0)
        if not bare:
            return backgrounds_each(page, box, get_image_from_uri, layout_children, style)
        radii_shared(box)
        if layout_children:
            for child in box.all_children():
                backgrounds_shared(page, child, get_image_from_uri)
        box.background = None
    background_layout.layout_box_backgrounds = backgrounds_shared
    # The PDF's drawing operators take their numbers as text, some three hundred thousand in a
    # report, nearly all of them coordinates, sizes and colours written before: each number's text
    # is kept for the document (see render_in_place). Numbers equal as keys print alike (0 and -0.0
    # both as 0); a number unequal to itself is never kept.
    import pydyf
    to_bytes_each = pydyf._to_bytes
    def to_bytes_kept(item):
        kind = type(item)
        if kind is bytes:
            return item
        if kind is not float and kind is not int:
            return to_bytes_each(item)
        found = number_texts.get((kind, item))
        if found is None:
            found = to_bytes_each(item)
            if item == item:
                number_texts[kind, item] = found
        return found
    pydyf._to_bytes = to_bytes_kept
    # The renderer decoded every PNG picture and compressed its pixels again for the PDF, whose
    # image streams take a PNG's compressed rows as they are (the same filters, the same
    # compression): a plan of a report cost some tenths of a second. An opaque PNG of 8 bits a
    # channel, grey or RGB and not interlaced, goes into the PDF as it was sent, the very pixels;
    # its rows are unpacked once to see that they are whole and well filtered (a damaged one is
    # decoded and written as before, as far as it can be read). A picture the renderer turned,
    # converted or gave a transparency is a picture of its own, written as before.
    import struct, zlib
    from weasyprint import images as images_module
    from weasyprint.pdf import stream as pdf_stream
    class KeepingBytes:
        # The picture module as the renderer's images see it: what it opens from PNG bytes keeps them.
        def __getattr__(self, name):
            return getattr(Image, name)
        @staticmethod
        def open(file, *args, **kwargs):
            picture = Image.open(file, *args, **kwargs)
            if picture.format == 'PNG' and isinstance(file, io.BytesIO):
                picture.gridlark_png = file.getvalue()
            return picture
    images_module.Image = KeepingBytes()
    PNG_SIGNATURE = b'\x89PNG\r\n\x1a\n'
    def png_rows(data, mode, size):
        # The compressed rows of an opaque, 8-bit, grey or RGB, non-interlaced PNG whose pixels are
        # those of `mode` and `size`; None for any other.
        if data[:8] != PNG_SIGNATURE:
            return None
        at, rows, header = 8, [], None
        while at + 8 <= len(data):
            length, kind = struct.unpack('>I4s', data[at:at + 8])
            body = data[at + 8:at + 8 + length]
            if len(body) != length:
                return None
            if kind == b'IHDR':
                if length != 13 or header is not None:
                    return None
                header = struct.unpack('>IIBBBBB', body)
            elif kind == b'IDAT':
                rows.append(body)
            elif kind == b'tRNS':
                return None
            elif kind == b'IEND':
                break
            at += 12 + length
        if header is None or not rows:
            return None
        width, height, depth, colour, compression, filtering, interlace = header
        channels = {0: 1, 2: 3}.get(colour)
        if (channels is None or depth != 8 or compression or filtering or interlace or (width, height) != size or
                mode != ('L' if channels == 1 else 'RGB')):
            return None
        packed = b''.join(rows)
        stride = 1 + width * channels
        unpacking = zlib.decompressobj()
        try:
            unpacked = unpacking.decompress(packed, height * stride + 1)
        except zlib.error:
            return None
        if len(unpacked) != height * stride or not unpacking.eof or max(unpacked[::stride], default=0) > 4:
            return None
        return packed
    png_data_each = pdf_stream.Stream._get_png_data
    def png_data_kept(self, pillow_image, optimize):
        sent = pillow_image.__dict__.get('gridlark_png')
        if sent is not None and not optimize:
            rows = png_rows(sent, pillow_image.mode, pillow_image.size)
            if rows is not None:
                return rows
        return png_data_each(self, pillow_image, optimize)
    pdf_stream.Stream._get_png_data = png_data_kept
    # The document's style sheets and its metadata were each looked for by testing every element
    # against tag names, a wrapper object made for each element on the way (some eight thousand in
    # a report); both read only the elements found. Those are found by their local names in one
    # walk of the tree, in the same order.
    from weasyprint import document as document_module
    class Found:
        __slots__ = ('etree_element',)
        def __init__(self, element):
            self.etree_element = element
    class ByName:
        # The document's wrapper as the two read it: its elements named so, itself among them.
        def __init__(self, wrapper):
            self.etree_element = wrapper.etree_element
        def query_all(self, *names):
            return iter([Found(element) for element in self.etree_element.iter()
                         if type(element.tag) is str and element.tag.rpartition('}')[2] in names])
    class NamedHtml:
        def __init__(self, html):
            self.etree_element, self.base_url = html.etree_element, html.base_url
            self.wrapper_element = ByName(html.wrapper_element)
    stylesheets_each = styles.find_stylesheets
    def stylesheets_named(wrapper_element, *args, **kwargs):
        return stylesheets_each(ByName(wrapper_element), *args, **kwargs)
    styles.find_stylesheets = stylesheets_named
    metadata_each = document_module.get_html_metadata
    document_module.get_html_metadata = lambda html: metadata_each(NamedHtml(html))
    # Reading a report's markup with the HTML parser, written in Python, was some 7 % of its
    # processor time. The application writes well-formed XHTML of a few elements, each where the
    # HTML parser keeps it: such a document is read by the XML parser, to the same tree. Any other
    # (a stranger's markup, a part of a cut report, what the XML parser refuses or what the HTML
    # parser would read otherwise: a self-closed element that is not void, whitespace where a
    # table puts it elsewhere, a reference it maps otherwise, a comment) goes to the HTML parser.
    # No declaration reaches the XML parser (nothing after the fixed prologue opens with "<!"), so
    # it expands no entity of the document's own and fetches nothing.
    PROLOGUE = '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE html>\n'
    # The elements read the short way, each with the parents it may have there.
    PARENTS = {'head': {'html'}, 'body': {'html'}, 'meta': {'head'}, 'style': {'head'}, 'h1': {'body'},
               'p': {'body', 'div', 'td'}, 'div': {'body', 'div', 'td'}, 'table': {'body', 'div', 'td'},
               'thead': {'table'}, 'tbody': {'table'}, 'tr': {'thead', 'tbody'}, 'th': {'tr'}, 'td': {'tr'},
               'span': {'td', 'th', 'div', 'span', 'p'}, 'img': {'td', 'div'}, 'br': {'td', 'th', 'div', 'span', 'p'}}
    VOID = frozenset(('meta', 'img', 'br'))
    BARE = frozenset(('html', 'head', 'table', 'thead', 'tbody', 'tr'))  # hold no text of their own
    TAG = re.compile(r'<(/?)([^\s/<>]+)[^<>]*?(/?)>')
    NAME = re.compile(r'[a-z][a-z0-9-]*')
    REFERENCE = re.compile(r'&#[^;]*;?')
    def written(text):
        if not text.startswith(PROLOGUE) or not text.endswith('</html>') or '\r' in text or '\t' in text:
            return None
        markup = text[len(PROLOGUE):]
        if not markup.startswith('<html>') or '<!' in markup or '<?' in markup:
            return None
        if not set(REFERENCE.findall(markup)) <= {'&#39;', '&#47;'}:
            return None
        for tag in TAG.finditer(markup):
            # The XML parser reads a line end in a value as a space.
            closing, name, empty = tag.groups()
            if (name in VOID) != bool(empty) or (closing and empty) or '\n' in tag.group(0):
                return None
        try:
            root = ElementTree.fromstring(markup)
        except Exception:
            return None
        if root.tag != 'html' or [child.tag for child in root] != ['head', 'body']:
            return None
        for element in root.iter():
            tag = element.tag
            if tag in BARE and element.text:
                return None
            if tag == 'style' and '&' in (element.text or ''):
                return None
            for name, value in element.attrib.items():
                # Tags end at the first '>' (checked above) only if no value holds one.
                if not NAME.fullmatch(name) or '>' in value:
                    return None
            for child in element:
                if tag not in PARENTS.get(child.tag, ()) or (tag in BARE and child.tail):
                    return None
        return root
    class MarkupReading:
        # The HTML parser's module as the renderer calls it.
        def __getattr__(self, name):
            return getattr(html5lib, name)
        @staticmethod
        def parse(source, *args, **kwargs):
            if type(source) is str and not args and kwargs == {'namespaceHTMLElements': False}:
                root = written(source)
                if root is not None:
                    return root
            return html5lib.parse(source, *args, **kwargs)
    weasyprint.html5lib = MarkupReading()
page, output, pictures_dir, overlays_dir, rules = 'page.html', 'out.pdf', 'pictures', 'overlays', 'renderer.css'
ORIGIN = 'https://pictures.invalid/'
pictures = {}
def fetch(url):
    if url.startswith('data:'):
        return default_url_fetcher(url)
    if url in pictures:
        return {'string': pictures[url]}
    raise ValueError('only the pictures sent with the report are read')
with open(rules, encoding='utf-8') as f:
    stylesheet = CSS(string=f.read(), base_url=ORIGIN, url_fetcher=fetch)
def render_in_place(text, target):
    number_texts.clear()
    html = HTML(string=text, base_url=ORIGIN, url_fetcher=fetch)
    document = html.render(stylesheets=[stylesheet])
    document.metadata.attachments = []
    for rendered in document.pages:
        rendered.links[:] = [link for link in rendered.links if link[0] != 'attachment']
    document.write_pdf(target)
# The interpreter keeps its call frames in 16 KB blocks, mapped when a call does not fit in the
# current block and unmapped as soon as the calls return below it. The layout goes deep into the
# renderer and back for every line of text: where a block boundary falls within that range, each
# line maps and unmaps a block, and each unmapping flushes the address translations of every core
# the process has run on. A table at the top of a level without groups (one div deep) hit that
# and laid out 3 to 4 times slower, mostly in the kernel. The render runs under one frame so
# large that its block keeps some 250 KB free after it, more than the layout's depth needs.
SLOTS = ['s%d' % i for i in range(33000)]
roomy = {}
exec('def call(f, *args):\n    ' + ' = '.join(SLOTS) + ' = None\n    return f(*args)\n', roomy)
def render(text, target):
    return roomy['call'](render_in_place, text, target)
render('<p style="font-family: sans-serif">Ready <b>to</b> <i>render</i></p>', io.BytesIO())
# The layout makes and drops millions of small objects, nearly all freed as soon as they are
# dropped; the collector's default pace, a pass every 700 new objects and a full pass over
# everything (the renderer's own modules included) every few hundred of them, took a sixth of a
# report's processor time. What is loaded now stays out of its passes, and it passes less often:
# the rare cycles the layout leaves wait a little longer, in a process that ends with the report.
gc.collect()
gc.freeze()
gc.set_threshold(100000, 20, 100)
# A report's process is forked as a child of the service, as a process the service started
# would be: the service alone waits for it and sees it end (this driver's children would be
# reaped here, and their ids free for another process before the service ends their group).
CLONE = {'x86_64': 56, 'aarch64': 220}.get(os.uname().machine)
CLONE_PARENT = 0x8000
def fork_beside():
    api = ctypes.pythonapi
    api.PyOS_BeforeFork()
    pid = libc.syscall(ctypes.c_long(CLONE), ctypes.c_ulong(CLONE_PARENT | signal.SIGCHLD), None, None, None, None)
    if pid == 0:
        api.PyOS_AfterFork_Child()
    else:
        api.PyOS_AfterFork_Parent()
    return pid
service = os.getppid()
if CLONE is None:
    os._exit(3)
name(b'pdf-waiting')
control = socket.socket(fileno=0)
while True:
    try:
        message, fds, _, _ = socket.recv_fds(control, 4096, 1)
    except OSError:
        message, fds = b'', []
    if not message or len(fds) != 1:
        shutil.rmtree(os.getcwd(), ignore_errors=True)
        os._exit(0)
    pid = fork_beside()
    if pid == 0:
        break
    os.close(fds[0])
    control.sendall(str(pid).encode() if pid > 0 else b'-')
# The report's own process: its socket in place of the driver's, its own group, its own folder.
control.detach()
os.dup2(fds[0], 0)
os.close(fds[0])
name(b'pdf-render')
die_with(service)
os.setpgid(0, 0)
try:
    os.chdir(os.fsdecode(message))
except OSError:
    os._exit(1)
request = sys.stdin.readline().split()
if len(request) != 3 or not all(word.isdigit() for word in request):
    shutil.rmtree(os.getcwd(), ignore_errors=True)
    sys.exit(0)
# Taken: from here on an end of this process is the report's failure, before it the service
# hands the report to another driver.
os.write(0, b'+')
workers, seconds, pixels = (int(word) for word in request)
deadline = time.monotonic() + seconds
def keep_deadline():
    signal.alarm(max(1, int(deadline - time.monotonic()) + 1))
keep_deadline()
spent = sum(resource.getrusage(resource.RUSAGE_SELF)[:2])
resource.setrlimit(resource.RLIMIT_CPU, (int(spent) + seconds + 1, int(spent) + seconds + 2))
# A picture of more pixels is left out (Pillow refuses it, and the renderer with it).
Image.MAX_IMAGE_PIXELS = max(1, pixels)
warnings.simplefilter('error', Image.DecompressionBombWarning)
for entry in os.listdir(pictures_dir):
    with open(os.path.join(pictures_dir, entry), 'rb') as f:
        pictures[ORIGIN + entry] = f.read()
def overlaid(picture, layer):
    # The stored picture with the layer drawn over it, stretched to the picture; the layer alone
    # when the picture cannot be read (or is too large).
    try:
        base = Image.open(io.BytesIO(picture))
        top = Image.open(io.BytesIO(layer))
        # Over an opaque picture the result is opaque: without its channel of transparency it
        # prints alike, and its compressed rows go into the PDF as they are written here.
        opaque = 'A' not in base.getbands() and 'transparency' not in base.info
        base = base.convert('RGBA')
        base.alpha_composite(top.convert('RGBA').resize(base.size, Image.Resampling.BILINEAR))
        if opaque:
            base = base.convert('RGB')
        out = io.BytesIO()
        base.save(out, 'PNG')
        return out.getvalue()
    except Exception:
        return layer
    finally:
        base = top = None
for entry in sorted(os.listdir(overlays_dir)):
    if entry.endswith('.layer'):
        key = entry[:-len('.layer')]
        with open(os.path.join(overlays_dir, entry), 'rb') as f:
            layer = f.read()
        picture = b''
        if os.path.exists(os.path.join(overlays_dir, key + '.picture')):
            with open(os.path.join(overlays_dir, key + '.picture'), 'rb') as f:
                picture = f.read()
        pictures[ORIGIN + key + '.png'] = overlaid(picture, layer)
        del layer, picture

PART = 1500  # elements of the least part worth a process of its own (some six pages of rows); kLeastPartElements
def classes(element):
    return (element.get('class') or '').split()
def mark(element, name):
    element.set('class', ' '.join(classes(element) + [name]))
WIDTH = re.compile(r'(?:^|;)\s*(width\s*:[^;]*)')
def columns_of(table):
    # A table takes its columns' widths from its first row, which stays in the part before a
    # cut: the table continued in the next part gets them as columns of its own.
    for child in table:
        if child.tag == 'colgroup':
            return copy.deepcopy(child)
    first = next(table.iter('tr'), None)
    if first is None:
        return None
    group = ElementTree.Element('colgroup')
    for cell in first:
        if cell.tag not in ('th', 'td'):
            continue
        width = WIDTH.search(cell.get('style') or '')
        column = ElementTree.SubElement(group, 'col', {'style': width.group(1)} if width else {})
        if (cell.get('colspan') or '1') != '1':
            column.set('span', cell.get('colspan'))
    return group
def split(root, parts):
    body = root.find('body')
    if body is None:
        return [root]
    elements = list(body.iter())
    parts = min(parts, len(elements) // PART)
    if parts < 2:
        return [root]
    parents = {child: parent for parent in root.iter() for child in parent}
    row = {}
    for group in root.iter('tbody'):
        for at, child in enumerate(c for c in group if c.tag == 'tr'):
            row[child] = at
    def may_cut_before(element):
        return (row.get(element, 0) >= 2 and
                not any(cell.tag == 'td' and 'nested' in classes(cell) for cell in element))
    share = len(elements) / parts
    cuts = []
    for seen, element in enumerate(elements):
        if len(cuts) < parts - 1 and seen >= share * (len(cuts) + 1) and may_cut_before(element):
            cuts.append(element)
    pieces, rest = [], root
    for target in cuts:
        path = [target]
        while path[0] is not rest:
            path.insert(0, parents[path[0]])
        copies, tables = [], []
        for depth in range(len(path) - 1):
            node, child = path[depth], path[depth + 1]
            duplicate = ElementTree.Element(node.tag, dict(node.attrib))
            children = list(node)
            at = children.index(child)
            if depth == 0:
                duplicate.extend(copy.deepcopy(c) for c in children[:at] if c.tag == 'head')
            else:
                copies[-1][0].append(duplicate)
                parents[duplicate] = copies[-1][0]
                mark(node, 'gridlark-cut')
                mark(duplicate, 'gridlark-continued')
            moved = children[at:] if depth == len(path) - 2 else children[at + 1:]
            for c in moved:
                node.remove(c)
                parents[c] = duplicate
            copies.append((duplicate, moved))
            if node.tag == 'table' and depth > 0:
                # Its head too, which the renderer repeats at the top of each page the table
                # runs onto: the next part starts as such a page.
                head = next((copy.deepcopy(c) for c in node if c.tag == 'thead'), None)
                tables.append((duplicate, columns_of(node), head))
        for duplicate, moved in copies:
            duplicate.extend(moved)
        for duplicate, columns, head in tables:
            if head is not None:
                duplicate.insert(0, head)
            if columns is not None:
                duplicate.insert(0, columns)
        pieces.append(rest)
        rest = copies[0][0]
    pieces.append(rest)
    return pieces

with open(page, encoding='utf-8') as f:
    text = f.read()
join = shutil.which('pdfunite')
usable = min(int(workers), len(os.sched_getaffinity(0)))
texts = [text]
if join and usable > 1:
    try:
        tree = weasyprint.html5lib.parse(text, namespaceHTMLElements=False)
        pieces = split(tree, usable)
        if len(pieces) > 1:
            texts = [ElementTree.tostring(piece, encoding='unicode', method='html') for piece in pieces]
        del tree, pieces
    except Exception:
        texts = [text]
with open('parts', 'w') as f:
    f.write(str(len(texts)))
with open('renderer', 'w') as f:
    f.write(RENDERER)
if len(texts) == 1:
    render(text, output)
    sys.exit(0)
# What the driver holds is shared with the parts, not copied into each.
gc.collect()
gc.freeze()
children = []
driver = os.getpid()
for at, part in enumerate(texts):
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            die_with(driver)
            keep_deadline()
            render(part, 'part%d.pdf' % at)
            code = 0
        finally:
            os._exit(code)
    children.append(pid)
failed = False
for pid in children:
    failed = os.waitpid(pid, 0)[1] != 0 or failed
if failed:
    sys.exit(1)
subprocess.run([join] + ['part%d.pdf' % at for at in range(len(texts))] + [output], check=True,
               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
               preexec_fn=lambda: die_with(driver))
)py";

// The interpreter the renderer is installed for, from the first line of its program.
std::string interpreterOf(const std::string& program) {
    std::ifstream in(program);
    std::string line;
    if (!std::getline(in, line) || line.rfind("#!", 0) != 0) return {};
    std::istringstream words(line.substr(2));
    std::string first, second;
    words >> first >> second;
    if (first.size() >= 4 && first.compare(first.size() - 4, 4, "/env") == 0) return findProgram(second);
    return first;
}

// Documents give their columns percentages of the table's width. The renderer adds each cell's
// padding and border to the percentage in a fixed-layout table, so tables with several columns
// ran past the right margin: the widths are taken as the cells' whole boxes. A row of values is
// kept on one page (the renderer would print a two-line cell on the next page and the rest of its
// row on this one); rows holding nested tables still break. Where a long report is cut into
// parts, the elements cut show no edge at the cut, as a box broken across two pages shows none;
// a table keeps its frame there, as it does on every page it runs onto.
const char* const kRendererRules =
    "th, td { box-sizing: border-box; }\n"
    "tr:not(:has(> td.nested)) { break-inside: avoid; }\n"
    ".gridlark-cut { padding-bottom: 0 !important; margin-bottom: 0 !important; }\n"
    ".gridlark-cut:not(table) { border-bottom-width: 0 !important; }\n"
    ".gridlark-continued { padding-top: 0 !important; margin-top: 0 !important; }\n"
    ".gridlark-continued:not(table) { border-top-width: 0 !important; }\n";

// A driver's process (the leader of its own group), the socket it is spoken to on, and its
// folder: the loaded driver, or the process of one report.
struct Renderer {
    pid_t pid = -1;
    int request = -1;
    std::filesystem::path dir;
};

void removeFolder(const std::filesystem::path& dir) {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

// Ends a driver's whole group and reaps it: its id is the group's, and it stays taken until the
// driver is reaped, so no other process is hit. Returns the driver's wait status.
int endRenderer(Renderer& renderer) {
    int status = 0;
    if (renderer.request >= 0) ::close(renderer.request);
    renderer.request = -1;
    if (renderer.pid > 0) {
        ::kill(-renderer.pid, SIGKILL);
        ::waitpid(renderer.pid, &status, 0);
    }
    renderer.pid = -1;
    return status;
}

bool hasEnded(const Renderer& renderer) {
    siginfo_t info{};
    return ::waitid(P_PID, id_t(renderer.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == renderer.pid;
}

// Each renderer works in a folder of its own under this process's render folder (see
// claimRenderFolder): what a killed process left there is removed at the next start of any.
std::filesystem::path renderRoot(const Options& options) { return options.dataDir / "render"; }
std::filesystem::path renderFolders(const Options& options) {
    return options.renderDir.empty() ? renderRoot(options) : options.renderDir;
}

std::optional<Renderer> startRenderer(const Options& options) {
    const std::string program = findProgram(options.weasyprint);
    const std::string python = program.empty() ? std::string() : interpreterOf(program);
    if (python.empty()) return std::nullopt;
    Renderer renderer{-1, -1, renderFolders(options) / ("pdf-" + randomToken().substr(0, 16))};
    std::error_code error;
    std::filesystem::create_directories(renderer.dir, error);
    if (error || !(std::ofstream(renderer.dir / "renderer.css", std::ios::binary) << kRendererRules)) {
        removeFolder(renderer.dir);
        return std::nullopt;
    }
    // A socket rather than a pipe: a driver that died makes the write fail instead of raising a
    // signal. Each message is one request for a report's process: its folder, and its socket.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        removeFolder(renderer.dir);
        return std::nullopt;
    }
    const std::string baseText = renderer.dir.string();
    // -I: no environment variable, user folder or working folder adds modules to the driver.
    std::vector<const char*> argv = {python.c_str(), "-I", "-c", kDriver, nullptr};
    // The environment the child gets; the proxies lead nowhere should anything still try the network.
    std::vector<std::string> envText = {"PATH=/usr/bin:/bin", "HOME=" + baseText, "http_proxy=http://127.0.0.1:9",
                                        "https_proxy=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9",
                                        "HTTPS_PROXY=http://127.0.0.1:9", "LANG=C.UTF-8",
                                        // A report's layout takes a few hundred megabytes in small
                                        // pieces: mapped in pages of 2 MB, a third fewer page faults
                                        // (some 5-10 % of a report's processor time here). The
                                        // interpreter's blocks of 1 MB come from the heap too, and
                                        // the heap is not given back during a report only to be
                                        // faulted in again.
                                        "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=4194304:"
                                        "glibc.malloc.trim_threshold=4294967296"};
    std::vector<const char*> envp;
    for (const auto& e : envText) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    const rlim_t fileLimit = rlim_t(options.maxPdfBytes), memoryLimit = rlim_t(options.maxPdfMemoryBytes);
    const pid_t service = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        removeFolder(renderer.dir);
        return std::nullopt;
    }
    if (pid == 0) {
        // A renderer never outlives the service: killed when it ends, however it ends (the
        // service may already be gone by now). The signal follows the thread that forked, one of
        // the service's workers, which live as long as the service.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != service) ::_exit(127);
        // A group of its own, apart from the service's (each report's process makes its own: the
        // process, the parts it forks and the joining tool end together).
        ::setpgid(0, 0);
        struct rlimit size {
            fileLimit, fileLimit
        };
        ::setrlimit(RLIMIT_FSIZE, &size);
        // Each process of a render (the driver, each report's process and every part) may address
        // this much.
        struct rlimit memory {
            memoryLimit, memoryLimit
        };
        ::setrlimit(RLIMIT_AS, &memory);
        if (::chdir(baseText.c_str()) != 0) ::_exit(127);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull < 0) ::_exit(127);
        ::dup2(ends[1], 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        // Nothing else of the service (its listening socket, its database) reaches the driver.
        ::close_range(3, ~0U, 0);
        ::execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so that the group exists whichever of the two runs first
    ::close(ends[1]);
    renderer.pid = pid;
    renderer.request = ends[0];
    return renderer;
}

// The loaded driver, and the process of each report forked from it. The first report of the
// service's life starts the driver, and it stays, loaded, for the next ones: a service that never
// renders runs no renderer and spends nothing on loading one. One that has died (killed, or
// out of memory) is replaced as a report asks for its process, once; once a render has ended,
// a driver that died during it is replaced before the next report comes.
class LoadedDriver {
public:
    ~LoadedDriver() {
        std::lock_guard guard(mutex_);
        if (loaded_) end();
    }

    void prepare(const Options& options) {
        std::lock_guard guard(mutex_);
        if (loaded_ && hasEnded(*loaded_)) ended();
        if (!loaded_) loaded_ = startRenderer(options);
    }

    // The process of one report, in a new folder of its own; none when the driver could not be
    // loaded or ended twice before answering. Throws as the report's client leaves or its deadline
    // passes while the driver loads (a driver past the deadline is ended: it may hang).
    std::optional<Renderer> fork(const Options& options, std::chrono::steady_clock::time_point deadline,
                                 bool* installed) {
        std::lock_guard guard(mutex_);
        *installed = true;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (loaded_ && hasEnded(*loaded_)) ended();
            if (!loaded_) loaded_ = startRenderer(options);
            if (!loaded_) {
                *installed = false;
                return std::nullopt;
            }
            if (auto report = ask(options, deadline)) return report;
            // A driver that answered nothing is dead or dying: its socket closes before it can be
            // waited for, so asking it again would fail the report. Its end is awaited here and
            // the next attempt starts another.
            ended();
        }
        return std::nullopt;
    }

private:
    void end() {
        endRenderer(*loaded_);
        removeFolder(loaded_->dir);
        loaded_.reset();
    }
    void ended() {
        const int status = endRenderer(*loaded_);
        logLine("PDF renderer had ended while waiting (status " + std::to_string(status) + "), starting another");
        removeFolder(loaded_->dir);
        loaded_.reset();
    }

    // Sends the driver a report's folder and socket and waits for the id of the process it forked.
    std::optional<Renderer> ask(const Options& options, std::chrono::steady_clock::time_point deadline) {
        Renderer report{-1, -1, renderFolders(options) / ("pdf-" + randomToken().substr(0, 16))};
        int ends[2] = {-1, -1};
        struct Undo {
            Renderer& report;
            int& theirs;
            bool keep = false;
            ~Undo() {
                if (theirs >= 0) ::close(theirs);
                if (keep) return;
                if (report.request >= 0) ::close(report.request);
                removeFolder(report.dir);
            }
        } undo{report, ends[1]};
        std::error_code error;
        std::filesystem::create_directories(report.dir / "pictures", error);
        if (!error) std::filesystem::create_directories(report.dir / "overlays", error);
        if (error || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
        report.request = ends[0];

        const std::string folder = report.dir.string();
        iovec text{const_cast<char*>(folder.data()), folder.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &text;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* passed = CMSG_FIRSTHDR(&message);
        passed->cmsg_level = SOL_SOCKET;
        passed->cmsg_type = SCM_RIGHTS;
        passed->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(passed), &ends[1], sizeof(int));
        if (::sendmsg(loaded_->request, &message, MSG_NOSIGNAL) < 0) return std::nullopt;
        ::close(ends[1]);
        ends[1] = -1;

        // The answer comes at once from a loaded driver, after its loading from a new one.
        char answer[32];
        for (;;) {
            pollfd wait{loaded_->request, POLLIN, 0};
            if (::poll(&wait, 1, 20) > 0) {
                const auto got = ::recv(loaded_->request, answer, sizeof answer - 1, MSG_DONTWAIT);
                if (got <= 0) return std::nullopt;
                answer[got] = 0;
                break;
            }
            if (hasEnded(*loaded_)) return std::nullopt;
            if (clientHasGoneAway()) {
                logLine("PDF rendering stopped: the client closed its connection");
                fail(499, "the client closed the connection");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                end();
                fail(504, "PDF rendering took too long");
            }
        }
        char* last = nullptr;
        const long pid = std::strtol(answer, &last, 10);
        // Forked as the service's own child: only such a process is waited for and ended here.
        siginfo_t info{};
        if (pid <= 0 || *last != 0 || ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return std::nullopt;
        report.pid = pid_t(pid);
        // Also here, so that its group exists whichever of the two runs first.
        ::setpgid(report.pid, report.pid);
        undo.keep = true;
        return report;
    }

    std::mutex mutex_;
    std::optional<Renderer> loaded_;
};

LoadedDriver& loadedDriver() {
    static LoadedDriver driver;
    return driver;
}

// How long one report may render: a minute, and three more for every megabyte of its document,
// never more than a quarter of an hour. The renderer spends some 45-60 ms of processor per
// kilobyte of the application's reports (a 500-page report is about 4 MB); on two cores shared
// with other work a 400-page report of 3.4 MB took 385 s, some 110 ms per kilobyte. This leaves
// room beyond that, while any request still ends in a known time. The application waits as long
// and a minute more for its answer.
std::chrono::seconds pdfTimeLimit(const Options& options, std::size_t htmlBytes) {
    constexpr std::size_t kBytesPerSecond = (std::size_t(1) << 20) / 180;
    constexpr std::chrono::seconds kCeiling{15 * 60};
    const auto base = std::chrono::seconds(std::max(1, options.pdfTimeoutSeconds));
    const auto allowed = base + std::chrono::seconds(htmlBytes / kBytesPerSecond);
    return std::min(allowed, std::max(kCeiling, base));
}

// Reports render one after another beyond a bound: each may hold a renderer, with a part on every
// idle core and gigabytes of memory a process, for up to a quarter of an hour. A report waits
// for its turn, first come first served, and one whose turn does not come in time, or that
// finds the line already long, is told to come back (503 with Retry-After) rather than holding
// one of the service's workers. A waiting report whose client leaves gives up its place in line.
//
// One account has a share of the places: at most half of them (at least one), so that one user's
// long reports never shut out everybody else's for a quarter of an hour. Its reports beyond its
// share wait in line (at most four per place of its share) while other accounts' reports pass
// them by to the places left; the first in line whose account is within its share goes next.
class RenderTurns {
public:
    class Turn {
    public:
        Turn(RenderTurns& turns, std::int64_t account) : turns_(turns), account_(account) {}
        ~Turn() { turns_.leave(account_); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        RenderTurns& turns_;
        std::int64_t account_;
    };

    static int shareOf(int places) { return std::max(1, places / 2); }

    // Returns once the report may render; throws the answer for a report that may not.
    void enter(int places, std::chrono::seconds patience, std::int64_t account) {
        const auto until = std::chrono::steady_clock::now() + patience;
        const int share = shareOf(places);
        std::unique_lock lock(mutex_);
        if (firstReady(places, share) == waiting_.end() && rendering_ < places && renderingOf(account) < share) {
            start(account);
            return;
        }
        if (int(waiting_.size()) >= places * kLinePerPlace) busy("the line of reports waiting to render is full");
        const auto ofAccount =
            std::count_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.account == account; });
        if (ofAccount >= share * kLinePerPlace) busy("the account's line of reports waiting to render is full");
        const std::uint64_t ticket = nextTicket_++;
        waiting_.push_back(Waiting{ticket, account});
        logLine("PDF report waiting for its turn: " + std::to_string(rendering_) + " rendering, " +
                std::to_string(renderingOf(account)) + " of them the account's, " + std::to_string(waiting_.size()) +
                " waiting");
        for (;;) {
            const auto ready = firstReady(places, share);
            if (ready != waiting_.end() && ready->ticket == ticket) break;
            lock.unlock();
            const bool gone = clientHasGoneAway();
            lock.lock();
            if (gone) {
                drop(ticket);
                logLine("PDF report given up while waiting for its turn: the client closed its connection");
                fail(499, "the client closed the connection");
            }
            if (std::chrono::steady_clock::now() > until) {
                drop(ticket);
                busy("no turn to render came in time");
            }
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        drop(ticket);
        start(account);
    }

private:
    static constexpr int kLinePerPlace = 4;
    struct Waiting {
        std::uint64_t ticket;
        std::int64_t account;
    };

    int renderingOf(std::int64_t account) const {
        const auto it = byAccount_.find(account);
        return it == byAccount_.end() ? 0 : it->second;
    }
    // The first report in line that may render now.
    std::deque<Waiting>::iterator firstReady(int places, int share) {
        if (rendering_ >= places) return waiting_.end();
        return std::find_if(waiting_.begin(), waiting_.end(),
                            [&](const Waiting& w) { return renderingOf(w.account) < share; });
    }
    void start(std::int64_t account) {
        ++rendering_;
        ++byAccount_[account];
        changed_.notify_all();
    }
    void leave(std::int64_t account) {
        std::lock_guard guard(mutex_);
        --rendering_;
        if (--byAccount_[account] <= 0) byAccount_.erase(account);
        changed_.notify_all();
    }
    void drop(std::uint64_t ticket) {
        waiting_.erase(
            std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.ticket == ticket; }));
        changed_.notify_all();
    }
    [[noreturn]] static void busy(const std::string& why) {
        logLine("PDF report refused: " + why);
        throw HttpError{503, ojson{{"message", "busy rendering other reports, try again"}}.dump(), 10};
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int rendering_ = 0;
    std::map<std::int64_t, int> byAccount_;  // reports rendering, by account
    std::uint64_t nextTicket_ = 0;
    std::deque<Waiting> waiting_;
};

RenderTurns& renderTurns() {
    static RenderTurns turns;
    return turns;
}

// Processor time of every core so far, from /proc/stat, in clock ticks: idle (waiting for
// input or output counts as idle) and all.
struct CoreTimes {
    unsigned long long idle = 0, all = 0;
};
std::map<int, CoreTimes> readCoreTimes() {
    std::map<int, CoreTimes> cores;
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || !std::isdigit(static_cast<unsigned char>(line[3])))
            continue;
        std::istringstream fields(line.substr(3));
        int core = -1;
        fields >> core;
        // user nice system idle iowait irq softirq steal; the guests' time is already in user.
        CoreTimes times;
        unsigned long long value = 0;
        for (int at = 0; at < 8 && fields >> value; ++at) {
            times.all += value;
            if (at == 3 || at == 4) times.idle += value;
        }
        if (core >= 0) cores[core] = times;
    }
    return cores;
}

// Processor time a process has used so far, in clock ticks (0 when it cannot be read).
unsigned long long processTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name (in parentheses) may hold blanks: the fields are counted after its end.
    const auto end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int at = 3; at <= 13; ++at) fields >> field;
    fields >> utime >> stime;
    return utime + stime;
}

// How idle the cores this process may run on are, read twice around the report's preparation.
// The load average is the whole machine's, over a minute: pinned to two free cores of a busy
// machine it would say busy, and a machine that has just gone quiet would still look busy.
// What the report's own process spends meanwhile (the driver it was forked from may still be
// loading) counts as idle.
class IdleCores {
public:
    explicit IdleCores(pid_t renderer)
        : renderer_(renderer),
          started_(std::chrono::steady_clock::now()),
          before_(readCoreTimes()),
          rendererBefore_(processTicks(renderer)) {}

    // Some idle cores' worth (at least a tenth of a second after the first reading); none when
    // the times cannot be read.
    std::optional<double> count() const {
        std::this_thread::sleep_until(started_ + std::chrono::milliseconds(100));
        const auto after = readCoreTimes();
        const unsigned long long renderer = processTicks(renderer_);
        cpu_set_t usable;
        if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return std::nullopt;
        unsigned long long idle = 0, all = 0;
        int cores = 0;
        for (const auto& [core, later] : after) {
            const auto earlier = before_.find(core);
            if (core >= CPU_SETSIZE || !CPU_ISSET(core, &usable) || earlier == before_.end()) continue;
            idle += later.idle - earlier->second.idle;
            all += later.all - earlier->second.all;
            ++cores;
        }
        if (cores == 0 || all == 0) return std::nullopt;
        const double own = renderer >= rendererBefore_ ? double(renderer - rendererBefore_) : 0;
        return std::min(double(cores), cores * (double(idle) + own) / double(all));
    }

private:
    pid_t renderer_;
    std::chrono::steady_clock::time_point started_;
    std::map<int, CoreTimes> before_;
    unsigned long long rendererBefore_;
};

// The driver's least part (its PART): a document of fewer than two parts' elements renders
// whole, however idle the cores, and needs no look at them.
constexpr std::size_t kLeastPartElements = 1500;
bool mayBeCut(const std::string& html) {
    std::size_t elements = 0;
    for (std::size_t at = html.find('<'); at != std::string::npos && at + 1 < html.size(); at = html.find('<', at + 1))
        if (std::isalpha(static_cast<unsigned char>(html[at + 1])) && ++elements >= 2 * kLeastPartElements) return true;
    return false;
}

// How a driver handed a report ended.
enum class Handed { Rendered, DiedBeforeTaking };

// Waits for a driver handed its report: the report ends with the driver, with the client going
// away, or at the deadline (the two last fail the request; the driver's group ends with it).
// Reports whether the driver had taken the report, which it says with one byte, before it ended.
Handed awaitRenderer(Renderer& renderer, std::chrono::steady_clock::time_point deadline) {
    bool taken = false;
    auto readAnswer = [&] {
        char answer = 0;
        if (!taken && ::recv(renderer.request, &answer, 1, MSG_DONTWAIT) == 1) taken = true;
    };
    while (!hasEnded(renderer)) {
        readAnswer();
        if (clientHasGoneAway()) {
            logLine("PDF rendering stopped: the client closed its connection");
            fail(499, "the client closed the connection");
        }
        if (std::chrono::steady_clock::now() > deadline) fail(504, "PDF rendering took too long");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // What it wrote before it ended is still there to read.
    readAnswer();
    return taken ? Handed::Rendered : Handed::DiedBeforeTaking;
}

}  // namespace

int claimRenderFolder(Options& options) {
    const auto root = renderRoot(options);
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto folder = root / ("p-" + randomToken().substr(0, 16));
        const auto lockName = std::filesystem::path(folder.string() + ".lock");
        const int fd = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        // Another process's start may have taken the lock first and removed the file as a
        // leftover: the lock only counts while it is on the file still named so.
        struct stat held {};
        struct stat named {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 && ::stat(lockName.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            options.renderDir = folder;
            return fd;
        }
        ::close(fd);
    }
    throw std::runtime_error("no render folder could be claimed in " + root.string());
}

void releaseRenderFolder(const Options& options, int claim) {
    if (claim < 0) return;
    std::error_code ignored;
    // The folder before its lock file: a folder without one is anybody's to remove.
    std::filesystem::remove_all(options.renderDir, ignored);
    std::filesystem::remove(std::filesystem::path(options.renderDir.string() + ".lock"), ignored);
    ::close(claim);
}

void clearRenderFolders(const Options& options) {
    const auto root = renderRoot(options);
    std::error_code ignored;
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(root, ignored)) entries.push_back(entry.path());
    for (const auto& entry : entries) {
        const std::string name = entry.filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) {
            // A lock nobody holds: its process has ended.
            const int fd = ::open(entry.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                std::filesystem::remove_all(root / name.substr(0, name.size() - 5), ignored);
                std::filesystem::remove(entry, ignored);
            }
            ::close(fd);
        } else if (!std::filesystem::exists(std::filesystem::path(entry.string() + ".lock"), ignored)) {
            // Its lock was made before it and goes after it: a folder without one has no owner.
            std::filesystem::remove_all(entry, ignored);
        }
    }
}

std::string renderPdf(const Options& options, const std::string& html,
                      const std::map<std::string, std::string>& pictures,
                      const std::map<std::string, PdfOverlay>& overlays, std::int64_t account) {
    cpu_set_t usable;
    const int usableCores = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
    const int places = options.pdfRendersAtOnce > 0 ? options.pdfRendersAtOnce : std::max(1, usableCores);
    renderTurns().enter(places, std::chrono::seconds(std::max(1, options.pdfQueueSeconds)), account);
    RenderTurns::Turn turn(renderTurns(), account);
    // The time limit counts from the report's turn: the application waits for the line as well.
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + pdfTimeLimit(options, html.size());

    // Pictures are named relative to the page: <img src="key.png"> (or src="key") finds them.
    std::string page = html;
    std::set<std::string> keys;
    for (const auto& entry : pictures) keys.insert(entry.first);
    for (const auto& entry : overlays) keys.insert(entry.first);
    for (const auto& key : keys) {
        for (const char quote : {'"', '\''}) {
            const std::string from = std::string("src=") + quote + key + quote,
                              to = std::string("src=") + quote + key + ".png" + quote;
            for (std::size_t at = page.find(from); at != std::string::npos; at = page.find(from, at + to.size()))
                page.replace(at, from.size(), to);
        }
    }

    // Parts trade processor time (each part pays for its own process) for waiting time: they are
    // worth it only on cores that would otherwise stay idle. On busy cores a report renders whole,
    // as fast as the cores allow and at the least cost to the other work.
    const bool judgeCores = !options.pdfPartsAlways && options.pdfWorkers > 1 && mayBeCut(page);

    // A report's process may die before it takes the report (killed with the driver's group as
    // it is forked): one that ends without having taken it is replaced, once.
    for (int attempt = 0;; ++attempt) {
        bool installed = true;
        std::optional<Renderer> taken = loadedDriver().fork(options, deadline, &installed);
        if (!installed) fail(503, "PDF rendering is not installed");
        if (!taken) fail(422, "the report could not be rendered");
        Renderer renderer = *taken;
        std::optional<IdleCores> idleCores;
        if (judgeCores) idleCores.emplace(renderer.pid);
        // Whatever way the request ends: the render's group ended, its folder removed, a driver
        // that died meanwhile replaced.
        struct Done {
            const Options& options;
            Renderer& renderer;
            ~Done() {
                endRenderer(renderer);
                removeFolder(renderer.dir);
                loadedDriver().prepare(options);
            }
        } done{options, renderer};

        for (const auto& [key, bytes] : pictures)
            std::ofstream(renderer.dir / "pictures" / (key + ".png"), std::ios::binary)
                .write(bytes.data(), std::streamsize(bytes.size()));
        for (const auto& [key, overlay] : overlays) {
            if (!overlay.picture.empty())
                std::ofstream(renderer.dir / "overlays" / (key + ".picture"), std::ios::binary)
                    .write(overlay.picture.data(), std::streamsize(overlay.picture.size()));
            std::ofstream(renderer.dir / "overlays" / (key + ".layer"), std::ios::binary)
                .write(overlay.layer.data(), std::streamsize(overlay.layer.size()));
        }
        const auto output = renderer.dir / "out.pdf";
        if (!(std::ofstream(renderer.dir / "page.html", std::ios::binary) << page))
            fail(503, "PDF rendering could not start");

        int workers = std::max(1, options.pdfWorkers);
        std::string idleText = "?";
        if (!judgeCores && !options.pdfPartsAlways) {
            workers = 1;
        } else if (judgeCores) {
            if (const auto idle = idleCores->count()) {
                workers = std::clamp(int(*idle + 0.5), 1, workers);
                std::ostringstream shown;
                shown.precision(2);
                shown << *idle;
                idleText = shown.str();
            } else {
                double load = 0;
                if (::getloadavg(&load, 1) == 1) workers = std::clamp(usableCores - int(load + 0.5), 1, workers);
            }
        }
        // The render's own deadline, a little after the service's: the service ends it at its
        // deadline, the renderer ends itself should the service no longer be there to.
        const auto seconds =
            std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count() + 5;
        const std::string request = std::to_string(workers) + " " + std::to_string(std::max<long long>(1, seconds)) +
                                    " " + std::to_string(std::max<std::int64_t>(1, options.pdfPicturePixels)) + "\n";

        // A driver that died before its request shows as a failed write or as its end below.
        [[maybe_unused]] const auto written = ::send(renderer.request, request.data(), request.size(), MSG_NOSIGNAL);
        const auto rendering = std::chrono::steady_clock::now();
        if (awaitRenderer(renderer, deadline) == Handed::DiedBeforeTaking && attempt == 0) {
            const int status = endRenderer(renderer);
            logLine("PDF renderer had ended while waiting (status " + std::to_string(status) +
                    ") before taking the report, starting another");
            continue;
        }
        const int status = endRenderer(renderer);
        std::string parts, version;
        std::getline(std::ifstream(renderer.dir / "parts"), parts);
        std::getline(std::ifstream(renderer.dir / "renderer"), version);
        logLine("PDF rendered in " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - rendering)
                        .count()) +
                " ms, " + (parts.empty() ? std::string("?") : parts) + " parts, " + std::to_string(html.size()) +
                " bytes of HTML, " + idleText + " of " + std::to_string(usableCores) + " cores idle, renderer " +
                (version.empty() ? std::string("?") : version));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(422, "the report could not be rendered");
        std::error_code error;
        const auto size = std::filesystem::file_size(output, error);
        if (error || size == 0) fail(422, "the report could not be rendered");
        if (size > options.maxPdfBytes) fail(413, "the PDF is too large");
        std::ifstream in(output, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
}

}  // namespace gridlark::server
