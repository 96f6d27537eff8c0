// The driver's piece that speeds up the renderer's layout, and the rules laid over every document.
#include "pdf_driver.h"

namespace gridlark::server {

// Replaces functions inside the renderer's Python modules with versions that answer repeated work
// from caches and pass cases they do not cover to the saved originals. The caches build on each
// other: alike elements end up holding one style object, and anonymous boxes reach one style per
// parent through alike, so line breaks, percentages, corners and backgrounds can be keyed by that
// object or stored on it. This holds only while a shared style stays unwritten, hence the copies
// before table wrapping and border collapsing, and the own flag that turns later shortcuts off.
// Names such as styles, boxes and Image must be bound before this text runs.
const char* const kDriverLayout = R"py(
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
)py";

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

}  // namespace gridlark::server
