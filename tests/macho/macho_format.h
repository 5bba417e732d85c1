/* The parts of the Mach-O format that the test loader reads, written from
   the format's description: the fat (universal) header, the 64-bit header,
   the load commands it handles, the symbol table entry, and the opcodes of
   the rebase, bind and export information a linker writes for dyld.

   Every field here is little-endian (both CPUs the loader runs on are),
   except the fat header and its table, which are big-endian on disk. */

#ifndef MACHO_FORMAT_H
#define MACHO_FORMAT_H

#include <cstdint>

namespace macho
{

using std::int32_t;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

/* ---- fat file: a table of slices, one per CPU (big-endian) ---- */

constexpr uint32_t FAT_MAGIC = 0xcafebabe;    /* fat_arch entries, 32-bit offsets */
constexpr uint32_t FAT_MAGIC_64 = 0xcafebabf; /* fat_arch_64 entries */

struct fat_header
{
    uint32_t magic;
    uint32_t nfat_arch;
};

struct fat_arch
{
    int32_t cputype;
    int32_t cpusubtype;
    uint32_t offset; /* of the slice, from the start of the file */
    uint32_t size;
    uint32_t align; /* a power of two */
};

struct fat_arch_64
{
    int32_t cputype;
    int32_t cpusubtype;
    uint64_t offset;
    uint64_t size;
    uint32_t align;
    uint32_t reserved;
};

/* ---- one slice ---- */

constexpr uint32_t MH_MAGIC = 0xfeedface;    /* 32-bit: not handled */
constexpr uint32_t MH_MAGIC_64 = 0xfeedfacf; /* 64-bit, in the file's byte order */
constexpr uint32_t MH_CIGAM_64 = 0xcffaedfe; /* 64-bit, the other byte order */

constexpr int32_t CPU_ARCH_ABI64 = 0x01000000;
constexpr int32_t CPU_TYPE_X86_64 = 7 | CPU_ARCH_ABI64;
constexpr int32_t CPU_TYPE_ARM64 = 12 | CPU_ARCH_ABI64;

constexpr uint32_t MH_DYLIB = 6;
constexpr uint32_t MH_BUNDLE = 8;

struct mach_header_64
{
    uint32_t magic;
    int32_t cputype;
    int32_t cpusubtype;
    uint32_t filetype;
    uint32_t ncmds;
    uint32_t sizeofcmds;
    uint32_t flags;
    uint32_t reserved;
};

/* ---- load commands ---- */

/* A command with this bit set must be understood by the loader; any other
   unknown command is information that may be passed over. */
constexpr uint32_t LC_REQ_DYLD = 0x80000000;

constexpr uint32_t LC_SEGMENT = 0x1;
constexpr uint32_t LC_SYMTAB = 0x2;
constexpr uint32_t LC_LOAD_DYLIB = 0xc;
constexpr uint32_t LC_SEGMENT_64 = 0x19;
constexpr uint32_t LC_LOAD_WEAK_DYLIB = 0x18 | LC_REQ_DYLD;
constexpr uint32_t LC_RPATH = 0x1c | LC_REQ_DYLD;
constexpr uint32_t LC_REEXPORT_DYLIB = 0x1f | LC_REQ_DYLD;
constexpr uint32_t LC_DYLD_INFO = 0x22;
constexpr uint32_t LC_DYLD_INFO_ONLY = 0x22 | LC_REQ_DYLD;
constexpr uint32_t LC_LOAD_UPWARD_DYLIB = 0x23 | LC_REQ_DYLD;
constexpr uint32_t LC_MAIN = 0x28 | LC_REQ_DYLD;
constexpr uint32_t LC_DYLD_EXPORTS_TRIE = 0x33 | LC_REQ_DYLD;
constexpr uint32_t LC_DYLD_CHAINED_FIXUPS = 0x34 | LC_REQ_DYLD;

struct load_command
{
    uint32_t cmd;
    uint32_t cmdsize; /* of the whole command, a multiple of 8 */
};

/* Memory protection of a segment. */
constexpr int32_t VM_PROT_READ = 1;
constexpr int32_t VM_PROT_WRITE = 2;
constexpr int32_t VM_PROT_EXECUTE = 4;

struct segment_command_64
{
    uint32_t cmd;
    uint32_t cmdsize;
    char segname[16];
    uint64_t vmaddr;
    uint64_t vmsize;
    uint64_t fileoff; /* from the start of the slice */
    uint64_t filesize;
    int32_t maxprot;
    int32_t initprot;
    uint32_t nsects; /* section_64 records follow the command */
    uint32_t flags;
};

struct section_64
{
    char sectname[16];
    char segname[16];
    uint64_t addr;
    uint64_t size;
    uint32_t offset;
    uint32_t align;
    uint32_t reloff;
    uint32_t nreloc;
    uint32_t flags; /* type in the low byte, attributes above */
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t reserved3;
};

constexpr uint32_t SECTION_TYPE = 0xff;
constexpr uint32_t S_MOD_INIT_FUNC_POINTERS = 0x9; /* pointers to initialisers */
constexpr uint32_t S_INIT_FUNC_OFFSETS = 0x16;     /* 32-bit offsets of initialisers from the header */

/* Where the rebase, bind and export information is, as offsets into the
   slice (in __LINKEDIT). */
struct dyld_info_command
{
    uint32_t cmd;
    uint32_t cmdsize;
    uint32_t rebase_off;
    uint32_t rebase_size;
    uint32_t bind_off;
    uint32_t bind_size;
    uint32_t weak_bind_off;
    uint32_t weak_bind_size;
    uint32_t lazy_bind_off;
    uint32_t lazy_bind_size;
    uint32_t export_off;
    uint32_t export_size;
};

/* A blob in __LINKEDIT (the export trie, chained fixups, the signature). */
struct linkedit_data_command
{
    uint32_t cmd;
    uint32_t cmdsize;
    uint32_t dataoff;
    uint32_t datasize;
};

struct symtab_command
{
    uint32_t cmd;
    uint32_t cmdsize;
    uint32_t symoff;
    uint32_t nsyms;
    uint32_t stroff;
    uint32_t strsize;
};

struct nlist_64
{
    uint32_t n_strx; /* offset of the name in the string table */
    uint8_t n_type;
    uint8_t n_sect;
    uint16_t n_desc;
    uint64_t n_value; /* the address, for a defined symbol */
};

constexpr uint8_t N_STAB = 0xe0; /* debugging entries */
constexpr uint8_t N_TYPE = 0x0e;
constexpr uint8_t N_SECT = 0x0e; /* defined in a section */
constexpr uint8_t N_EXT = 0x01;

/* ---- rebase opcodes: high nibble the opcode, low nibble an immediate ---- */

constexpr uint8_t REBASE_OPCODE_MASK = 0xf0;
constexpr uint8_t REBASE_IMMEDIATE_MASK = 0x0f;
constexpr uint8_t REBASE_OPCODE_DONE = 0x00;
constexpr uint8_t REBASE_OPCODE_SET_TYPE_IMM = 0x10;
constexpr uint8_t REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB = 0x20;
constexpr uint8_t REBASE_OPCODE_ADD_ADDR_ULEB = 0x30;
constexpr uint8_t REBASE_OPCODE_ADD_ADDR_IMM_SCALED = 0x40;
constexpr uint8_t REBASE_OPCODE_DO_REBASE_IMM_TIMES = 0x50;
constexpr uint8_t REBASE_OPCODE_DO_REBASE_ULEB_TIMES = 0x60;
constexpr uint8_t REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB = 0x70;
constexpr uint8_t REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB = 0x80;
constexpr uint8_t REBASE_TYPE_POINTER = 1;

/* ---- bind opcodes (plain, weak and lazy streams alike) ---- */

constexpr uint8_t BIND_OPCODE_MASK = 0xf0;
constexpr uint8_t BIND_IMMEDIATE_MASK = 0x0f;
constexpr uint8_t BIND_OPCODE_DONE = 0x00;
constexpr uint8_t BIND_OPCODE_SET_DYLIB_ORDINAL_IMM = 0x10;
constexpr uint8_t BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB = 0x20;
constexpr uint8_t BIND_OPCODE_SET_DYLIB_SPECIAL_IMM = 0x30;
constexpr uint8_t BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM = 0x40;
constexpr uint8_t BIND_OPCODE_SET_TYPE_IMM = 0x50;
constexpr uint8_t BIND_OPCODE_SET_ADDEND_SLEB = 0x60;
constexpr uint8_t BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB = 0x70;
constexpr uint8_t BIND_OPCODE_ADD_ADDR_ULEB = 0x80;
constexpr uint8_t BIND_OPCODE_DO_BIND = 0x90;
constexpr uint8_t BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB = 0xa0;
constexpr uint8_t BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED = 0xb0;
constexpr uint8_t BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB = 0xc0;
constexpr uint8_t BIND_TYPE_POINTER = 1;
/* Special library ordinals (negative, sign-extended from the immediate). */
constexpr int BIND_SPECIAL_DYLIB_SELF = 0;
constexpr int BIND_SPECIAL_DYLIB_MAIN_EXECUTABLE = -1;
constexpr int BIND_SPECIAL_DYLIB_FLAT_LOOKUP = -2;
constexpr int BIND_SPECIAL_DYLIB_WEAK_LOOKUP = -3;
constexpr uint8_t BIND_SYMBOL_FLAGS_WEAK_IMPORT = 0x1;
constexpr uint8_t BIND_SYMBOL_FLAGS_NON_WEAK_DEFINITION = 0x8;

/* ---- export trie: terminal information of a node ---- */

constexpr uint64_t EXPORT_SYMBOL_FLAGS_KIND_MASK = 0x03;
constexpr uint64_t EXPORT_SYMBOL_FLAGS_KIND_REGULAR = 0x00;
constexpr uint64_t EXPORT_SYMBOL_FLAGS_KIND_THREAD_LOCAL = 0x01;
constexpr uint64_t EXPORT_SYMBOL_FLAGS_KIND_ABSOLUTE = 0x02;
constexpr uint64_t EXPORT_SYMBOL_FLAGS_REEXPORT = 0x08;
constexpr uint64_t EXPORT_SYMBOL_FLAGS_STUB_AND_RESOLVER = 0x10;

static_assert(sizeof(fat_arch) == 20 && sizeof(fat_arch_64) == 32, "fat table entry sizes");
static_assert(sizeof(mach_header_64) == 32, "mach_header_64 size");
static_assert(sizeof(segment_command_64) == 72 && sizeof(section_64) == 80, "segment and section sizes");
static_assert(sizeof(dyld_info_command) == 48 && sizeof(symtab_command) == 24, "command sizes");
static_assert(sizeof(nlist_64) == 16, "nlist_64 size");

} // namespace macho

#endif
