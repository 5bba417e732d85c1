/* Loading a macOS bundle into the stand-in host on Linux (the API of
   tests/host/loader.h), so that the bundle that ships runs the golden
   vectors here, with no Mac.  Test code, written from the Mach-O format
   (macho_format.h); x86-64 and aarch64 Linux only.

   What it does, in the order dyld does it for a bundle:
   - takes the slice for the CPU it was built for out of a fat file (or
     takes a thin file as it is), and refuses a file without one;
   - reads the load commands: the segments and their sections, the classic
     rebase, bind and export information (LC_DYLD_INFO, LC_DYLD_INFO_ONLY,
     LC_DYLD_EXPORTS_TRIE), the symbol table; a command it does not know
     that is marked as one the loader must understand is refused, and so
     are chained fixups (LC_DYLD_CHAINED_FIXUPS) and 32-bit files;
   - reserves one range of memory for all segments, keeping their distances
     (vmaddr offsets), copies each segment's file contents in; the rest of
     each segment stays zero, as fresh anonymous memory is;
   - applies the rebases (every rebased pointer moves by the slide, the
     distance between where the segments are and where they were linked),
     then the binds, the weak binds and the lazy binds: lazy pointers are
     bound now, at load, so the stub helper and dyld_stub_binder never run;
   - gives every segment its initial protection (mprotect), runs the
     initialisers (__mod_init_func pointers, __init_offsets), and calls the
     setup function found in the export trie and checked against the symbol
     table.

   Every import is resolved from one fixed table (the stand-in host's
   functions and data, and dyld's lazy binder).  A weak import (marked
   BIND_SYMBOL_FLAGS_WEAK_IMPORT where it is bound, lazily or not) that the
   table does not have is bound to 0, as dyld binds it: that is how a
   bundle sees that its host lacks a function (signal_setmultiout, which
   the table has only when the stand-in host has it: built without it,
   -DFAKE_PD_NO_SETMULTIOUT, this loader is a Pd without multichannel
   signals).  Any other import not in the table, an opcode or fixup kind
   this loader does not handle, anything out of bounds: load_module returns
   0 with the reason.  Nothing is passed over quietly.  A loaded bundle is never unloaded (nor
   does the host unload modules).  The code signature is not checked. */

#include "loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_pd.h"
#include "macho_format.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "Mach-O slices are read in the host's byte order");

#if defined(__x86_64__)
constexpr std::int32_t LOADER_CPU = macho::CPU_TYPE_X86_64;
#elif defined(__aarch64__)
constexpr std::int32_t LOADER_CPU = macho::CPU_TYPE_ARM64;
#else
#error "the Mach-O loader runs on x86-64 and aarch64 only"
#endif

/* ---- Apple's arm64 convention for variable arguments ---- */

#if defined(__aarch64__)
/* Apple's arm64 calling convention passes every variable argument on the
   stack, each in its own 8-byte slot from sp upwards at the call, where
   Linux's (AAPCS64) passes them in registers like the fixed ones.  The
   stand-in host's variadic functions are built for Linux: their va_arg
   would read registers the module never set.  So each variadic import is
   bound to an entry below, which leaves the fixed arguments where they are
   (both conventions put them in x0-x7), puts sp, the address of the first
   slot, into the next free argument register, and branches to a C++
   function taking the fixed arguments plus the slots.  The branch makes no
   frame and keeps lr: that function returns straight to the module, and
   its own frame goes below sp, so the slots stay as the caller wrote
   them.  Calls without variable arguments, both ways (the module's calls
   into the host, the host's into the constructor, the "dsp" method and the
   perform routine), agree between the two conventions for the pointers
   and integers they pass. */
extern "C" {
void macho_entry_class_new();
void macho_entry_class_new64();
void macho_entry_class_addmethod();
void macho_entry_dsp_add();
void macho_entry_pd_error();

/* Called from the entries below only, by name: kept, and local to the host. */
#define MACHO_BRIDGE_FUNCTION __attribute__((used, visibility("hidden")))

MACHO_BRIDGE_FUNCTION t_class *macho_bridge_class_new(t_symbol *name, t_newmethod newmethod, t_method freemethod,
                                                      size_t size, int flags, t_atomtype arg1,
                                                      const std::uint64_t *slots)
{
    return fake_pd::class_new_words(32, name, newmethod, freemethod, size, flags, arg1, slots);
}

MACHO_BRIDGE_FUNCTION t_class *macho_bridge_class_new64(t_symbol *name, t_newmethod newmethod, t_method freemethod,
                                                        size_t size, int flags, t_atomtype arg1,
                                                        const std::uint64_t *slots)
{
    return fake_pd::class_new_words(64, name, newmethod, freemethod, size, flags, arg1, slots);
}

MACHO_BRIDGE_FUNCTION void macho_bridge_class_addmethod(t_class *c, t_method fn, t_symbol *sel, t_atomtype arg1,
                                                        const std::uint64_t *slots)
{
    fake_pd::class_addmethod_words(c, fn, sel, arg1, slots);
}

MACHO_BRIDGE_FUNCTION void macho_bridge_dsp_add(t_perfroutine f, int n, const std::uint64_t *slots)
{
    fake_pd::dsp_add_words(f, n, slots);
}

MACHO_BRIDGE_FUNCTION void macho_bridge_pd_error(const void *object, const char *fmt, const std::uint64_t *slots)
{
    fake_pd::pd_error_words(object, fmt, slots);
}
}

/* The entries: class_new and class_new64 have six fixed arguments (x0-x5),
   class_addmethod four, dsp_add and pd_error two. */
__asm__(R"(
        .text
        .p2align 2
        .hidden macho_entry_class_new
        .type   macho_entry_class_new, %function
macho_entry_class_new:
        mov     x6, sp
        b       macho_bridge_class_new
        .size   macho_entry_class_new, . - macho_entry_class_new

        .p2align 2
        .hidden macho_entry_class_new64
        .type   macho_entry_class_new64, %function
macho_entry_class_new64:
        mov     x6, sp
        b       macho_bridge_class_new64
        .size   macho_entry_class_new64, . - macho_entry_class_new64

        .p2align 2
        .hidden macho_entry_class_addmethod
        .type   macho_entry_class_addmethod, %function
macho_entry_class_addmethod:
        mov     x4, sp
        b       macho_bridge_class_addmethod
        .size   macho_entry_class_addmethod, . - macho_entry_class_addmethod

        .p2align 2
        .hidden macho_entry_dsp_add
        .type   macho_entry_dsp_add, %function
macho_entry_dsp_add:
        mov     x2, sp
        b       macho_bridge_dsp_add
        .size   macho_entry_dsp_add, . - macho_entry_dsp_add

        .p2align 2
        .hidden macho_entry_pd_error
        .type   macho_entry_pd_error, %function
macho_entry_pd_error:
        mov     x2, sp
        b       macho_bridge_pd_error
        .size   macho_entry_pd_error, . - macho_entry_pd_error
)");
#define MACHO_BRIDGE(f) ((void *)&macho_entry_##f)
#else
/* x86-64: Apple's convention is the System V one, variable arguments
   included (in registers, %al the number of vector registers used); the
   host's functions are bound directly. */
#define MACHO_BRIDGE(f) nullptr
#endif

/* m_pd.h of Pd 0.55 wraps sys_getversion in an inline function of its own;
   the bundle imports the host function, the plain one. */
#ifdef sys_getversion
#undef sys_getversion
EXTERN unsigned int sys_getversion(int *major, int *minor, int *bugfix);
#endif

/* The stand-in host has signal_setmultiout where it has multichannel
   signals at all (fake_pd.h). */
#if defined(CLASS_MULTICHANNEL) && !defined(FAKE_PD_NO_SETMULTIOUT)
#define MACHO_SETMULTIOUT 1
#endif

namespace
{

using namespace macho;

/* A fault in the file, or something this loader does not do. */
struct Refused : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const std::string &why)
{
    throw Refused(why);
}

std::string hex(std::uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
    return b;
}

std::string cpu_name(std::int32_t cpu)
{
    switch (cpu)
    {
    case CPU_TYPE_X86_64:
        return "x86_64";
    case CPU_TYPE_ARM64:
        return "arm64";
    default:
        return "CPU type " + hex((std::uint32_t)cpu);
    }
}

/* ---- what the loader binds ---- */

/* Lazy pointers are bound at load, so the stub helper never asks for one. */
[[noreturn]] void stub_binder_called()
{
    std::fprintf(stderr, "macho loader: dyld_stub_binder called, but every lazy pointer was bound at load\n");
    std::abort();
}

enum class Call
{
    plain,   /* a function without variable arguments, or data */
    variadic /* needs a bridge where the conventions differ (aarch64) */
};

struct Import
{
    const char *name; /* as the bundle names it: C names with a leading underscore */
    void *address;
    Call call;
    void *bridge; /* Apple's arm64 convention to Linux's, for variadic functions; 0 elsewhere */
};

const Import imports[] = {
    /* the stand-in host (tests/host/fake_pd.cpp) */
    {"_class_new", (void *)&class_new, Call::variadic, MACHO_BRIDGE(class_new)},
    {"_class_new64", (void *)&class_new64, Call::variadic, MACHO_BRIDGE(class_new64)},
    {"_class_addmethod", (void *)&class_addmethod, Call::variadic, MACHO_BRIDGE(class_addmethod)},
    {"_dsp_add", (void *)&dsp_add, Call::variadic, MACHO_BRIDGE(dsp_add)},
    {"_class_domainsignalin", (void *)&class_domainsignalin, Call::plain, nullptr},
    {"_gensym", (void *)&gensym, Call::plain, nullptr},
    {"_pd_new", (void *)&pd_new, Call::plain, nullptr},
    {"_outlet_new", (void *)&outlet_new, Call::plain, nullptr},
    {"_s_signal", (void *)&s_signal, Call::plain, nullptr},
    {"_sys_getversion", (void *)&sys_getversion, Call::plain, nullptr},
    {"_getbytes", (void *)&getbytes, Call::plain, nullptr},
    {"_resizebytes", (void *)&resizebytes, Call::plain, nullptr},
    {"_freebytes", (void *)&freebytes, Call::plain, nullptr},
    {"_pd_error", (void *)&pd_error, Call::variadic, MACHO_BRIDGE(pd_error)},
#if MACHO_SETMULTIOUT
    {"_signal_setmultiout", (void *)&signal_setmultiout, Call::plain, nullptr},
#endif
    /* the lazy binder, which the stubs' helper would call */
    {"dyld_stub_binder", (void *)&stub_binder_called, Call::plain, nullptr},
};

/* Where an import is bound, or 0 if the table does not have it. */
void *table_address(const std::string &name)
{
    for (const Import &i : imports)
    {
        if (name != i.name)
            continue;
#if defined(__aarch64__)
        if (i.call == Call::variadic)
        {
            if (!i.bridge)
                refuse("cannot bind " + name + ": it takes variable arguments, and there is no bridge from "
                                               "Apple's arm64 convention for it");
            return i.bridge;
        }
#endif
        return i.address;
    }
    return 0;
}

/* ---- reading the file ---- */

/* A range of bytes of the file; every read is checked against its end. */
struct Bytes
{
    const std::uint8_t *data = nullptr;
    std::uint64_t size = 0;

    Bytes sub(std::uint64_t off, std::uint64_t n, const std::string &what) const
    {
        if (off > size || n > size - off)
            refuse(what + " lies outside the file (" + hex(off) + " + " + hex(n) + ")");
        return Bytes{data + off, n};
    }
    template <class T>
    T get(std::uint64_t off, const std::string &what) const
    {
        T v;
        std::memcpy(&v, sub(off, sizeof v, what).data, sizeof v);
        return v;
    }
};

/* Reads opcode streams and the export trie: bytes, ULEB128 and SLEB128
   numbers, NUL-terminated strings. */
struct Reader
{
    Bytes bytes;
    std::string what;
    std::uint64_t pos = 0;

    bool done() const
    {
        return pos >= bytes.size;
    }
    std::uint8_t byte()
    {
        if (done())
            refuse(what + " ends in the middle of an entry");
        return bytes.data[pos++];
    }
    /* LEB128: seven bits a byte, lowest first, the top bit set on every
       byte but the last; a signed number's last byte carries the sign in
       its bit 6. */
    std::uint64_t leb(bool is_signed)
    {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7)
        {
            const std::uint8_t b = byte();
            if (shift > 63)
                refuse(what + ": a number longer than 64 bits");
            v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80))
            {
                if (is_signed && (b & 0x40) && shift + 7 < 64)
                    v |= ~std::uint64_t(0) << (shift + 7);
                return v;
            }
        }
    }
    std::uint64_t uleb()
    {
        return leb(false);
    }
    std::int64_t sleb()
    {
        return (std::int64_t)leb(true);
    }
    std::string cstring()
    {
        std::string s;
        for (std::uint8_t c; (c = byte()) != 0;)
            s += (char)c;
        return s;
    }
};

std::string fixed_name(const char (&field)[16])
{
    return std::string(field, strnlen(field, sizeof field));
}

/* ---- the image ---- */

struct Segment
{
    std::string name;
    std::uint64_t vmaddr, vmsize, fileoff, filesize;
    std::int32_t initprot;
};

struct Section
{
    std::string name; /* segment,section */
    std::uint64_t addr, size;
    std::uint32_t type;
};

struct Image
{
    std::vector<std::uint8_t> file;
    Bytes slice;                   /* this CPU's slice of the file */
    std::vector<Segment> segments; /* in the order of the load commands: the index the opcodes use */
    std::vector<Section> sections;
    int dylibs = 0; /* libraries named, for the ordinals of two-level binds */
    bool has_dyld_info = false;
    dyld_info_command info{};
    Bytes exports; /* the export trie */
    bool has_symtab = false;
    symtab_command symtab{};
    std::uint64_t header_vmaddr = 0; /* where the header is: the segment that maps file offset 0 */

    std::uint8_t *map = nullptr; /* the reservation, from the lowest segment's vmaddr */
    std::size_t map_size = 0;
    std::uint64_t low = 0;

    Image() = default;
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
    ~Image()
    {
        if (map)
            munmap(map, map_size);
    }

    std::uint64_t slide() const
    {
        return (std::uint64_t)(std::uintptr_t)map - low;
    }
    std::uint8_t *at(std::uint64_t vmaddr) const
    {
        return map + (vmaddr - low);
    }
    /* The pointer-sized slot at offset off in segment seg, for a fixup. */
    std::uint8_t *slot(int seg, std::uint64_t off, const std::string &what) const
    {
        if (seg < 0 || (std::size_t)seg >= segments.size())
            refuse(what + ": segment " + std::to_string(seg) + " does not exist");
        const Segment &s = segments[(std::size_t)seg];
        if (off > s.vmsize || s.vmsize - off < 8)
            refuse(what + " at " + s.name + "+" + hex(off) + " lies outside the segment");
        return at(s.vmaddr + off);
    }
    const Segment *segment_of(std::uint64_t vmaddr) const
    {
        for (const Segment &s : segments)
            if (vmaddr >= s.vmaddr && vmaddr - s.vmaddr < s.vmsize)
                return &s;
        return nullptr;
    }
};

std::uint64_t read_word(const std::uint8_t *p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void write_word(std::uint8_t *p, std::uint64_t v)
{
    std::memcpy(p, &v, 8);
}

void read_file(Image &img, const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        refuse(std::string("cannot open the file: ") + std::strerror(errno));
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        img.file.insert(img.file.end(), buf, buf + n);
    const bool bad = std::ferror(f);
    std::fclose(f);
    if (bad)
        refuse("cannot read the file");
}

/* The fat header and its table are big-endian. */
std::uint32_t big(std::uint32_t v)
{
    return __builtin_bswap32(v);
}
std::uint64_t big(std::uint64_t v)
{
    return __builtin_bswap64(v);
}

/* This CPU's slice of a fat file, or a thin file as it is; then its header. */
mach_header_64 pick_slice(Image &img)
{
    const Bytes file{img.file.data(), img.file.size()};
    const std::uint32_t magic = big(file.get<std::uint32_t>(0, "the file's magic number"));
    img.slice = file;
    if (magic == FAT_MAGIC || magic == FAT_MAGIC_64)
    {
        const std::uint32_t n = big(file.get<fat_header>(0, "the fat header").nfat_arch);
        const bool wide = magic == FAT_MAGIC_64;
        const std::uint64_t entry = wide ? sizeof(fat_arch_64) : sizeof(fat_arch);
        std::string found;
        bool have = false;
        for (std::uint32_t i = 0; i < n; i++)
        {
            const std::uint64_t at = sizeof(fat_header) + i * entry;
            std::int32_t cpu;
            std::uint64_t off, size;
            if (wide)
            {
                const fat_arch_64 a = file.get<fat_arch_64>(at, "the fat table");
                cpu = (std::int32_t)big((std::uint32_t)a.cputype), off = big(a.offset), size = big(a.size);
            }
            else
            {
                const fat_arch a = file.get<fat_arch>(at, "the fat table");
                cpu = (std::int32_t)big((std::uint32_t)a.cputype), off = big(a.offset), size = big(a.size);
            }
            found += (found.empty() ? "" : ", ") + cpu_name(cpu);
            if (cpu == LOADER_CPU && !have)
            {
                img.slice = file.sub(off, size, "the " + cpu_name(cpu) + " slice");
                have = true;
            }
        }
        if (!have)
            refuse("no " + cpu_name(LOADER_CPU) + " slice in the fat file (it has " + (found.empty() ? "none" : found) +
                   ")");
    }

    const mach_header_64 h = img.slice.get<mach_header_64>(0, "the Mach-O header");
    if (h.magic == MH_CIGAM_64)
        refuse("a Mach-O file of the other byte order");
    if (h.magic == MH_MAGIC)
        refuse("a 32-bit Mach-O file");
    if (h.magic != MH_MAGIC_64)
        refuse("not a Mach-O file (magic " + hex(h.magic) + ")");
    if (h.cputype != LOADER_CPU)
        refuse("a Mach-O file for " + cpu_name(h.cputype) + ", and this loader runs on " + cpu_name(LOADER_CPU));
    if (h.filetype != MH_BUNDLE && h.filetype != MH_DYLIB)
        refuse("Mach-O file type " + std::to_string(h.filetype) + ", not a bundle or a library");
    return h;
}

void parse_commands(Image &img, const mach_header_64 &h)
{
    std::uint64_t off = sizeof(mach_header_64);
    const Bytes cmds = img.slice.sub(0, off + h.sizeofcmds, "the load commands");
    for (std::uint32_t i = 0; i < h.ncmds; i++)
    {
        const std::string what = "load command " + std::to_string(i);
        const load_command lc = cmds.get<load_command>(off, what);
        if (lc.cmdsize < sizeof lc)
            refuse(what + ": size " + std::to_string(lc.cmdsize));
        const Bytes cmd = cmds.sub(off, lc.cmdsize, what);
        switch (lc.cmd)
        {
        case LC_SEGMENT_64:
        {
            const segment_command_64 sc = cmd.get<segment_command_64>(0, what);
            const Segment seg{fixed_name(sc.segname), sc.vmaddr, sc.vmsize, sc.fileoff, sc.filesize, sc.initprot};
            img.slice.sub(seg.fileoff, seg.filesize, "segment " + seg.name);
            if (seg.filesize > seg.vmsize)
                refuse("segment " + seg.name + ": more file contents than memory");
            for (std::uint32_t k = 0; k < sc.nsects; k++)
            {
                const section_64 s = cmd.get<section_64>(sizeof sc + k * sizeof(section_64), what);
                img.sections.push_back(Section{fixed_name(s.segname) + "," + fixed_name(s.sectname), s.addr, s.size,
                                               s.flags & SECTION_TYPE});
            }
            img.segments.push_back(seg);
            break;
        }
        case LC_DYLD_INFO:
        case LC_DYLD_INFO_ONLY:
            img.info = cmd.get<dyld_info_command>(0, what);
            img.has_dyld_info = true;
            if (img.exports.size == 0)
                img.exports = img.slice.sub(img.info.export_off, img.info.export_size, "the export trie");
            break;
        case LC_DYLD_EXPORTS_TRIE:
        {
            const linkedit_data_command d = cmd.get<linkedit_data_command>(0, what);
            img.exports = img.slice.sub(d.dataoff, d.datasize, "the export trie");
            break;
        }
        case LC_SYMTAB:
            img.symtab = cmd.get<symtab_command>(0, what);
            img.has_symtab = true;
            break;
        case LC_LOAD_DYLIB:
        case LC_LOAD_WEAK_DYLIB:
        case LC_REEXPORT_DYLIB:
        case LC_LOAD_UPWARD_DYLIB:
            img.dylibs++; /* binds are resolved by name, from the one table */
            break;
        case LC_RPATH:
            break; /* where to look for libraries: there are none to look for */
        case LC_DYLD_CHAINED_FIXUPS:
            refuse("LC_DYLD_CHAINED_FIXUPS: chained fixups are not handled; this loader applies the rebase and "
                   "bind information of LC_DYLD_INFO");
        case LC_SEGMENT:
            refuse("a 32-bit segment (LC_SEGMENT)");
        default:
            /* UUID, versions, function starts, data in code, the code
               signature...: information.  Only a command the loader must
               understand is a reason to refuse. */
            if (lc.cmd & LC_REQ_DYLD)
                refuse(what + " (" + hex(lc.cmd) + ") must be understood to load the file, and this loader does not");
        }
        off += lc.cmdsize;
    }
    if (img.segments.empty())
        refuse("no segments");
    if (!img.has_dyld_info)
        refuse("no LC_DYLD_INFO: nothing says what to rebase and bind");
}

/* One reservation for all segments, at their distances from each other;
   each segment's file contents copied in, the rest of it zero. */
void map_segments(Image &img)
{
    const std::uint64_t page = (std::uint64_t)sysconf(_SC_PAGESIZE);
    std::uint64_t low = ~std::uint64_t(0), high = 0;
    for (const Segment &s : img.segments)
    {
        low = std::min(low, s.vmaddr);
        high = std::max(high, s.vmaddr + s.vmsize);
    }
    for (const Segment &s : img.segments)
        if ((s.vmaddr - low) % page != 0)
            refuse("segment " + s.name + " does not start on a page of " + std::to_string(page) + " bytes");
    img.low = low;
    img.map_size = (std::size_t)((high - low + page - 1) / page * page);
    void *m = mmap(nullptr, img.map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        refuse("cannot reserve " + hex(img.map_size) + " bytes: " + std::strerror(errno));
    img.map = (std::uint8_t *)m; /* fresh anonymous memory: zero, which is every segment's zero fill */

    bool header = false;
    for (const Segment &s : img.segments)
    {
        if (s.filesize)
            std::memcpy(img.at(s.vmaddr), img.slice.sub(s.fileoff, s.filesize, "segment " + s.name).data,
                        (std::size_t)s.filesize);
        if (s.fileoff == 0 && s.filesize > 0)
            img.header_vmaddr = s.vmaddr, header = true;
    }
    if (!header)
        refuse("no segment maps the Mach-O header");
}

void rebase(Image &img)
{
    Reader r{img.slice.sub(img.info.rebase_off, img.info.rebase_size, "the rebase information"),
             "the rebase information"};
    const std::uint64_t slide = img.slide();
    std::uint8_t type = 0;
    int seg = -1;
    std::uint64_t off = 0;
    auto rebase_one = [&] {
        if (type != REBASE_TYPE_POINTER)
            refuse("rebase of type " + std::to_string(type) + ": only pointers are handled");
        std::uint8_t *p = img.slot(seg, off, "a rebase");
        write_word(p, read_word(p) + slide);
        off += 8;
    };
    while (!r.done())
    {
        const std::uint8_t b = r.byte(), imm = b & REBASE_IMMEDIATE_MASK;
        switch (b & REBASE_OPCODE_MASK)
        {
        case REBASE_OPCODE_DONE:
            return;
        case REBASE_OPCODE_SET_TYPE_IMM:
            type = imm;
            break;
        case REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
            seg = imm, off = r.uleb();
            break;
        case REBASE_OPCODE_ADD_ADDR_ULEB:
            off += r.uleb();
            break;
        case REBASE_OPCODE_ADD_ADDR_IMM_SCALED:
            off += imm * 8u;
            break;
        case REBASE_OPCODE_DO_REBASE_IMM_TIMES:
            for (int i = 0; i < imm; i++)
                rebase_one();
            break;
        case REBASE_OPCODE_DO_REBASE_ULEB_TIMES:
            for (std::uint64_t i = 0, n = r.uleb(); i < n; i++)
                rebase_one();
            break;
        case REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB:
            rebase_one();
            off += r.uleb();
            break;
        case REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB:
        {
            const std::uint64_t n = r.uleb(), skip = r.uleb();
            for (std::uint64_t i = 0; i < n; i++)
                rebase_one(), off += skip;
            break;
        }
        default:
            refuse("rebase opcode " + hex(b) + " is not one this loader knows");
        }
    }
}

/* ---- exports ---- */

/* The export trie's entry for name: false if it has none. */
bool trie_find(const Image &img, const std::string &name, std::uint64_t *flags, std::uint64_t *value)
{
    if (img.exports.size == 0)
        return false;
    std::uint64_t node = 0;
    std::size_t matched = 0;
    for (std::uint64_t steps = 0; steps <= img.exports.size; steps++) /* a node per step: no cycles */
    {
        Reader r{img.exports, "the export trie"};
        r.pos = node;
        const std::uint64_t terminal = r.uleb();
        if (matched == name.size())
        {
            if (terminal == 0)
                return false;
            *flags = r.uleb();
            if (*flags & EXPORT_SYMBOL_FLAGS_REEXPORT)
                refuse(name + " is re-exported from another library");
            if (*flags & EXPORT_SYMBOL_FLAGS_STUB_AND_RESOLVER)
                refuse(name + " is exported through a resolver function");
            *value = r.uleb();
            return true;
        }
        r.pos += terminal;
        const std::uint8_t children = r.byte();
        bool next = false;
        for (int c = 0; c < children && !next; c++)
        {
            const std::string edge = r.cstring();
            const std::uint64_t child = r.uleb();
            if (!edge.empty() && name.compare(matched, edge.size(), edge) == 0)
                node = child, matched += edge.size(), next = true;
        }
        if (!next)
            return false;
    }
    refuse("the export trie loops");
}

/* The symbol table must agree with the trie: an external symbol of that
   name, defined in a section, at that address. */
void check_symtab(const Image &img, const std::string &name, std::uint64_t vmaddr)
{
    if (!img.has_symtab)
        refuse(name + ": no symbol table to check the export trie against");
    const symtab_command &st = img.symtab;
    const Bytes syms = img.slice.sub(st.symoff, std::uint64_t(st.nsyms) * sizeof(nlist_64), "the symbol table");
    const Bytes strs = img.slice.sub(st.stroff, st.strsize, "the string table");
    for (std::uint32_t i = 0; i < st.nsyms; i++)
    {
        const nlist_64 n = syms.get<nlist_64>(i * sizeof(nlist_64), "the symbol table");
        if ((n.n_type & N_STAB) || (n.n_type & N_TYPE) != N_SECT || !(n.n_type & N_EXT) || n.n_strx >= strs.size)
            continue;
        const char *s = (const char *)strs.data + n.n_strx;
        if (strnlen(s, (std::size_t)(strs.size - n.n_strx)) != name.size() || name.compare(s) != 0)
            continue;
        if (n.n_value != vmaddr)
            refuse(name + ": the export trie puts it at " + hex(vmaddr) + ", the symbol table at " + hex(n.n_value));
        return;
    }
    refuse(name + ": in the export trie but not an external symbol of the symbol table");
}

/* Where an exported symbol is in memory, or 0 if the bundle exports none
   of that name. */
void *export_address(const Image &img, const std::string &name)
{
    std::uint64_t flags, value;
    if (!trie_find(img, name, &flags, &value))
        return 0;
    switch (flags & EXPORT_SYMBOL_FLAGS_KIND_MASK)
    {
    case EXPORT_SYMBOL_FLAGS_KIND_REGULAR:
        check_symtab(img, name, img.header_vmaddr + value);
        return img.at(img.header_vmaddr + value);
    case EXPORT_SYMBOL_FLAGS_KIND_ABSOLUTE:
        return (void *)(std::uintptr_t)value;
    default:
        refuse(name + ": a thread-local export, not handled");
    }
}

/* ---- binds ---- */

enum class Binds
{
    plain,
    weak,
    lazy
};

/* weak_import: the bind is marked BIND_SYMBOL_FLAGS_WEAK_IMPORT. */
void *resolve(const Image &img, const std::string &name, int ordinal, Binds kind, bool weak_import)
{
    if (ordinal > img.dylibs)
        refuse("cannot bind " + name + ": library ordinal " + std::to_string(ordinal) + ", but the bundle names " +
               std::to_string(img.dylibs) + " libraries");
    /* Flat or two-level, the one table serves: this process has one host. */
    if (void *p = table_address(name))
        return p;
    /* A weak definition nobody else provides stays the bundle's own. */
    if (kind == Binds::weak)
        if (void *p = export_address(img, name))
            return p;
    /* A weak import that nobody provides: dyld binds it to 0, and so the
       bundle learns that its host lacks it. */
    if (weak_import)
        return 0;
    refuse("cannot bind " + name + ": neither the stand-in host nor this loader provides it");
}

void bind(Image &img, std::uint32_t off, std::uint32_t size, Binds kind)
{
    const std::string what = kind == Binds::plain ? "the bind information"
                             : kind == Binds::weak ? "the weak bind information"
                                                   : "the lazy bind information";
    Reader r{img.slice.sub(off, size, what), what};
    int ordinal = 0, seg = -1;
    std::string name;
    bool weak_import = false;
    std::uint8_t type = BIND_TYPE_POINTER;
    std::int64_t addend = 0;
    std::uint64_t offset = 0;
    auto bind_one = [&] {
        if (type != BIND_TYPE_POINTER)
            refuse("bind of " + name + " of type " + std::to_string(type) + ": only pointers are handled");
        if (name.empty())
            refuse(what + ": a bind before any symbol");
        const std::uint64_t value = (std::uint64_t)(std::uintptr_t)resolve(img, name, ordinal, kind, weak_import);
        write_word(img.slot(seg, offset, "the bind of " + name), value + (std::uint64_t)addend);
        offset += 8;
    };
    while (!r.done())
    {
        const std::uint8_t b = r.byte(), imm = b & BIND_IMMEDIATE_MASK;
        switch (b & BIND_OPCODE_MASK)
        {
        case BIND_OPCODE_DONE:
            /* The lazy stream is one entry per lazy pointer, each ending in
               DONE; the others end at the first. */
            if (kind != Binds::lazy)
                return;
            break;
        case BIND_OPCODE_SET_DYLIB_ORDINAL_IMM:
            ordinal = imm;
            break;
        case BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB:
            ordinal = (int)r.uleb();
            break;
        case BIND_OPCODE_SET_DYLIB_SPECIAL_IMM:
            ordinal = imm == 0 ? 0 : (int)(std::int8_t)(BIND_OPCODE_MASK | imm); /* 0, -1, -2, -3 */
            break;
        case BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM:
            /* A weak import may be missing (see resolve); a strong
               definition marked in the weak stream has no bind after it. */
            name = r.cstring();
            weak_import = (imm & BIND_SYMBOL_FLAGS_WEAK_IMPORT) != 0;
            break;
        case BIND_OPCODE_SET_TYPE_IMM:
            type = imm;
            break;
        case BIND_OPCODE_SET_ADDEND_SLEB:
            addend = r.sleb();
            break;
        case BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
            seg = imm, offset = r.uleb();
            break;
        case BIND_OPCODE_ADD_ADDR_ULEB:
            offset += r.uleb();
            break;
        case BIND_OPCODE_DO_BIND:
            bind_one();
            break;
        case BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB:
            bind_one();
            offset += r.uleb();
            break;
        case BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED:
            bind_one();
            offset += imm * 8u;
            break;
        case BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB:
        {
            const std::uint64_t n = r.uleb(), skip = r.uleb();
            for (std::uint64_t i = 0; i < n; i++)
                bind_one(), offset += skip;
            break;
        }
        default:
            refuse("bind opcode " + hex(b) + " in " + what + " is not one this loader knows");
        }
    }
}

/* ---- protection and initialisers ---- */

void protect(Image &img)
{
    const std::uint64_t page = (std::uint64_t)sysconf(_SC_PAGESIZE);
    if (mprotect(img.map, img.map_size, PROT_NONE) != 0) /* the gaps between segments */
        refuse(std::string("mprotect: ") + std::strerror(errno));
    for (const Segment &s : img.segments)
    {
        if (s.vmsize == 0)
            continue;
        std::uint8_t *p = img.at(s.vmaddr);
        const std::size_t n = (std::size_t)((s.vmsize + page - 1) / page * page);
        const int prot = (s.initprot & VM_PROT_READ ? PROT_READ : 0) | (s.initprot & VM_PROT_WRITE ? PROT_WRITE : 0) |
                         (s.initprot & VM_PROT_EXECUTE ? PROT_EXEC : 0);
        if (s.initprot & VM_PROT_EXECUTE) /* the code was written as data: make the CPU see it */
            __builtin___clear_cache((char *)p, (char *)p + n);
        if (mprotect(p, n, prot) != 0)
            refuse("mprotect of segment " + s.name + ": " + std::strerror(errno));
    }
}

void run_initializer(const Image &img, std::uint64_t vmaddr, const Section &in)
{
    const Segment *s = img.segment_of(vmaddr);
    if (!s || !(s->initprot & VM_PROT_EXECUTE))
        refuse("an initialiser in " + in.name + " points at " + hex(vmaddr) + ", outside the bundle's code");
    /* dyld passes argc, argv, envp, apple[] and program variables; C++'s
       initialisers take nothing, others get empty lists. */
    static const char *none[] = {nullptr};
    using Initializer = void (*)(int, const char **, const char **, const char **, const void *);
    ((Initializer)(void *)img.at(vmaddr))(0, none, none, none, nullptr);
}

void run_initializers(const Image &img)
{
    for (const Section &sec : img.sections)
    {
        if (sec.type != S_MOD_INIT_FUNC_POINTERS && sec.type != S_INIT_FUNC_OFFSETS)
            continue;
        const Segment *s = img.segment_of(sec.addr);
        if (!s || sec.size > s->vmaddr + s->vmsize - sec.addr)
            refuse("section " + sec.name + " lies outside its segment");
        if (sec.type == S_MOD_INIT_FUNC_POINTERS) /* pointers, rebased by now */
            for (std::uint64_t i = 0; i + 8 <= sec.size; i += 8)
                run_initializer(img, read_word(img.at(sec.addr + i)) - img.slide(), sec);
        else /* 32-bit offsets from the header */
            for (std::uint64_t i = 0; i + 4 <= sec.size; i += 4)
            {
                std::uint32_t off;
                std::memcpy(&off, img.at(sec.addr + i), 4);
                run_initializer(img, img.header_vmaddr + off, sec);
            }
    }
}

} // namespace

namespace fake_pd
{

void *load_module(const std::string &path, const std::string &setup_symbol, std::string *error)
{
    try
    {
        std::unique_ptr<Image> img(new Image);
        read_file(*img, path);
        const mach_header_64 h = pick_slice(*img);
        parse_commands(*img, h);
        map_segments(*img);
        rebase(*img);
        bind(*img, img->info.bind_off, img->info.bind_size, Binds::plain);
        bind(*img, img->info.weak_bind_off, img->info.weak_bind_size, Binds::weak);
        bind(*img, img->info.lazy_bind_off, img->info.lazy_bind_size, Binds::lazy);
        protect(*img);
        run_initializers(*img);
        void *setup = export_address(*img, "_" + setup_symbol);
        if (!setup)
            refuse("no exported _" + setup_symbol);
        ((void (*)(void))setup)();
        return img.release(); /* stays loaded, as the host's modules do */
    }
    catch (const Refused &e)
    {
        *error = path + ": " + e.what();
        return 0;
    }
}

void *module_symbol(void *handle, const std::string &symbol)
{
    try
    {
        return export_address(*(const Image *)handle, "_" + symbol);
    }
    catch (const Refused &)
    {
        return 0; /* an export this loader cannot give is none */
    }
}

} // namespace fake_pd
