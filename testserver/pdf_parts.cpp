// The driver's piece that cuts a long document into parts rendered side by side, and the
// service's own guess of whether a document has elements enough to be cut at all.
#include "pdf_driver.h"

#include <cctype>
#include <cstddef>

namespace gridlark::server {

// Cuts a long HTML tree into parts at table rows, and judges from the raw text whether that could
// happen at all. split peels the tree from the front: at each cut the row's ancestors are
// duplicated, what follows moves into the duplicates, and that remainder is cut next, so parents
// has to be updated with each move or the next path would be wrong. With 4000 elements and 4 parts
// asked, 4000 // 1500 gives 2, and the cut falls at the first permitted row from index 2000 on.
// mayBeCut uses the same threshold, so PART and kLeastPartElements must change together.
const char* const kDriverParts = R"py(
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

)py";

// The driver's least part (its PART): a document of fewer than two parts' elements renders
// whole, however idle the cores, and needs no look at them.
constexpr std::size_t kLeastPartElements = 1500;
// A cheap scan without parsing: true only lets renderPdf measure the idle cores, and split still
// decides on the parsed tree. On false, unless parts are always wanted, the report gets one worker
// and is spared the wait of a tenth of a second for the second reading.
bool mayBeCut(const std::string& html) {
    // Counts start tags in the whole text, those in the head or inside a comment too, while split
    // counts only from body down: the two numbers may differ.
    std::size_t elements = 0;
    // A letter must follow the '<', so "</td>" and "<!--" add nothing. The size check keeps a '<'
    // at the very end from being read past, and the cast keeps bytes above 127 from reaching
    // isalpha as negative values. The scan stops at the 3000th tag, however long the text.
    for (std::size_t at = html.find('<'); at != std::string::npos && at + 1 < html.size(); at = html.find('<', at + 1))
        if (std::isalpha(static_cast<unsigned char>(html[at + 1])) && ++elements >= 2 * kLeastPartElements) return true;
    // At most 2999 start tags, or an empty text.
    return false;
}

}  // namespace gridlark::server
