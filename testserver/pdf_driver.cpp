// The renderer's driver: here the pieces that load it, take one report and write its PDF; the
// layout's shortcuts are in pdf_layout.cpp, the cutting of a long document in pdf_parts.cpp.
//
// Every resource the document names goes through `fetch`, which serves only `data:` URLs and the
// pictures sent with the request (read into memory before rendering, under an origin that is never
// contacted); anything else, `file:` and the network included, is refused, and the renderer leaves
// it out. Attachments (<link rel=attachment>, <a rel=attachment>) are dropped whatever they name.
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
// under the render's memory limit and deadline, and one of more pixels than allowed prints at the
// half, quarter or eighth of its size that fits (a JPEG scaled by its decoder while it decodes, any
// other picture decoded whole while that fits in a share of the memory limit), or is left out as
// an unreadable one is; the marker layers of overlays are drawn over their pictures here too, on
// the picture turned upright by its orientation tag as the application shows it.
#include "pdf_driver.h"

namespace gridlark::server {

namespace {

// The interpreter's set-up, the imports, and the process helpers every later piece uses.
const char* const kDriverStart = R"py(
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
from PIL import Image, ImageChops, ImageOps, ImageSequence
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
)py";

// Loaded: the rules and the fetcher, a first line laid out, and the wait for reports; then the
// report's own process with its deadline and its pictures.
const char* const kDriverReport = R"py(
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
# Pictures of other kinds are decoded whole to be printed smaller: only while their pixels, and
# a copy of them in colour, fit in a quarter of the render's memory (the renderer loaded and the
# layout need the rest), and never more than 64 times the limit, as an eighth of a JPEG's width
# and height allows.
memory = resource.getrlimit(resource.RLIMIT_AS)[0]
DECODED_BYTES = memory // 4 if memory > 0 else 1 << 30
# What each value of the orientation tag asks for to show the picture upright.
TURNS = {2: Image.Transpose.FLIP_LEFT_RIGHT, 3: Image.Transpose.ROTATE_180, 4: Image.Transpose.FLIP_TOP_BOTTOM,
         5: Image.Transpose.TRANSPOSE, 6: Image.Transpose.ROTATE_270, 7: Image.Transpose.TRANSVERSE,
         8: Image.Transpose.ROTATE_90}
def reduced(picture):
    # A picture of more pixels than allowed prints smaller instead of not at all, at the half,
    # quarter or eighth of its width and height that fits. A JPEG's decoder scales while decoding,
    # so the pixels that exist at any time stay within the limit; any other picture is decoded whole
    # within the bounds above. A picture beyond them is left out, as an unreadable one is.
    limit = Image.MAX_IMAGE_PIXELS
    image = None
    try:
        Image.MAX_IMAGE_PIXELS = None  # only the header is read before the scale is chosen
        image = Image.open(io.BytesIO(picture))
        width, height = image.size
        if width * height <= limit:
            return picture
        scale = 2
        while scale < 8 and (-(-width // scale)) * (-(-height // scale)) > limit:
            scale *= 2
        if picture[:3] == b'\xff\xd8\xff':
            image.draft('RGB', (-(-width // scale), -(-height // scale)))
            if image.size[0] * image.size[1] > limit:
                return picture
            Image.MAX_IMAGE_PIXELS = limit
            exif = image.info.get('exif')
            image = image.convert('RGB')
            out = io.BytesIO()
            image.save(out, 'JPEG', quality=90, **({'exif': exif} if exif else {}))
            return out.getvalue()
        if (-(-width // scale)) * (-(-height // scale)) > limit or width * height * 5 > DECODED_BYTES:
            return picture
        # The copy carries no orientation tag: it is stored turned as the picture is shown.
        turn = TURNS.get(image.getexif().get(0x0112))
        image.load()
        if image.mode not in ('RGB', 'RGBA', 'L', 'LA'):
            image = image.convert('RGBA' if 'A' in image.getbands() or 'transparency' in image.info else 'RGB')
        image = image.reduce(scale)
        if turn is not None:
            image = image.transpose(turn)
        out = io.BytesIO()
        image.save(out, 'PNG')
        return out.getvalue()
    except Exception:
        return picture
    finally:
        Image.MAX_IMAGE_PIXELS = limit
        image = None
for entry in os.listdir(pictures_dir):
    with open(os.path.join(pictures_dir, entry), 'rb') as f:
        pictures[ORIGIN + entry] = reduced(f.read())
def overlaid(picture, layer):
    # The stored picture with the layer drawn over it, stretched to the picture; the layer alone
    # when the picture cannot be read (or is too large). The layer's markers were placed on the
    # picture as the application shows it, turned upright by its orientation tag: the picture is
    # turned the same way first, or a phone's upright photo would print on its side, the markers
    # stretched across it.
    try:
        base = Image.open(io.BytesIO(picture))
        top = Image.open(io.BytesIO(layer))
        # Over an opaque picture the result is opaque: without its channel of transparency it
        # prints alike, and its compressed rows go into the PDF as they are written here.
        opaque = 'A' not in base.getbands() and 'transparency' not in base.info
        base = ImageOps.exif_transpose(base).convert('RGBA')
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
        pictures[ORIGIN + key + '.png'] = overlaid(reduced(picture) if picture else picture, layer)
        del layer, picture

)py";

// The document read, cut into parts when the cores allow, each part rendered and the PDFs joined.
const char* const kDriverOutput = R"py(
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

std::string joinedPiece(const char* piece) {
    // Each piece opens with the line end after its raw text's opening.
    return piece[0] == '\n' ? std::string(piece + 1) : std::string(piece);
}

}  // namespace

const std::string& pdfDriverProgram() {
    static const std::string program = std::string(kDriverStart) + joinedPiece(kDriverLayout) +
                                       joinedPiece(kDriverReport) + joinedPiece(kDriverParts) +
                                       joinedPiece(kDriverOutput);
    return program;
}

}  // namespace gridlark::server
