// zeptool: reads, checks, extracts, splits, merges and installs script packages, and
// works on the game's cat/dat archives and PCK data, from the command line.
//
// Exit status: 0 success, 1 failure (the reason is on standard error, naming the file),
// 2 a usage error.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Console.h"
#include "Platform.h"
#include "UiServer.h"
#include "ZepVersion.h"

namespace {

using namespace zeptool;

// Describes the command line to CLI11 and starts the chosen command. Run declares local variables,
// binds them to the arguments of the subcommands and gives each command a callback; parsing fills
// the variables, then calls the callback of the chosen command, which hands them to a Run function
// and keeps its result in status. Parse errors become a message and the usage status, while help
// and version requests leave through the same catch block with success. main only prepares the
// console and the arguments around that call.
constexpr const char kFooter[] =
    "Examples:\n"
    "  zeptool info mypack.zep\n"
    "  zeptool list --json mypack.zep\n"
    "  zeptool extract mypack.zep out/\n"
    "  zeptool install mypack.zep ~/game --disabled\n"
    "  zeptool installed ~/game && zeptool uninstall ~/game 'My Script' --dry-run\n"
    "  zeptool merge bundle.zep a.zep b.zep other.zep::c.zep\n"
    "  zeptool unpack mypack.zep work/ && zeptool create work/ mypack-2.zep\n"
    "  zeptool convert old-packages/ -o new-packages/ --jobs 4\n"
    "  zeptool ui ~/game --open\n"
    "Run 'zeptool COMMAND --help' for the arguments of a command.";

// Plain text shown by 'create --help'. Nothing ties it to the code that reads the manifest, so a
// change to the fields, defaults or type names there has to be repeated here. The second file
// entry gives "name" because the default would be "readme.txt", the last part of its "file".
constexpr const char kCreateFooter[] =
    "DIR holds package.json (a package) or multi.json (a multi-package), as 'zeptool unpack'\n"
    "writes them. A minimal package.json:\n"
    "\n"
    "  {\n"
    "    \"name\": \"My Script\",\n"
    "    \"author\": \"Me\",\n"
    "    \"version\": \"1.0\",\n"
    "    \"files\": [\n"
    "      {\"type\": \"Script\", \"file\": \"setup.myscript.xml\"},\n"
    "      {\"type\": \"Readme\", \"file\": \"docs/readme.txt\", \"name\": \"My Script.txt\"}\n"
    "    ]\n"
    "  }\n"
    "\n"
    "Each file is read from DIR/<file>; \"name\" defaults to the last part of \"file\", and\n"
    "\"file\" to the file's place in the game folder. A file may also give \"dir\" (its\n"
    "folder in the game), \"time\" (seconds since 1970; default: the file's) and \"shared\".\n"
    "Types: Script, Text, Readme, Map, Mod, Uninstall, Sound, Extra, Screen, Backup,\n"
    "Mission, ShipOther, ShipModel, ShipScene, CockpitScene.\n"
    "Everything else is optional; 'zeptool unpack' of any package shows every field.";

// The two forms described here are told apart in the convert callback, not by the parser, so the
// text and that callback have to change together.
constexpr const char kConvertFooter[] =
    "Forms:\n"
    "  zeptool convert OLD NEW                 one package, as ZEPConvert converts it\n"
    "  zeptool convert INPUT... -o DIR         many: files, and folders searched for\n"
    "                                          packages; each becomes DIR/<name>.zep\n"
    "With -o, a failure does not stop the others; the summary lists every failure and\n"
    "the exit status is 1 when there was one. Packages already in the new format are\n"
    "counted and left alone.";

// A mistake in the arguments that the parser cannot see.
int UsageError(const std::string& command, const std::string& message) {
    // Output already printed is pushed out first, so that the message on the unbuffered standard
    // error does not overtake it when both go to one terminal or log.
    fflush(stdout);
    fprintf(stderr, "zeptool: %s\nRun 'zeptool %s --help' for usage.\n", message.c_str(),
            command.c_str());
    return kExitUsage;
}

int Run(int argc, char** argv) {
    // The second argument fixes the program name shown in the help; without it CLI11 would take
    // the name from argv[0], path included.
    CLI::App app{"zeptool - script packages, cat/dat archives and PCK data on the command line",
                 "zeptool"};
    // The name and the version macro are joined as adjacent literals, so ZEP_VERSION_STRING has to
    // stay a string literal.
    app.set_version_flag("--version", "zeptool " ZEP_VERSION_STRING);
    app.footer(kFooter);
    // Exactly one command per run. A bare 'zeptool' is therefore a parse error, and the variables
    // shared below are filled by one command only.
    app.require_subcommand(1);
    // Options start with '-' on every system: on Windows CLI11 would otherwise take a
    // path from the top of the drive ("/games/x.zep") for a "/option".
    app.allow_windows_style_options(false);
    // The callbacks write the result here, since CLI11 callbacks return nothing. A new command has
    // to assign it too, or its failures would end as success.
    int status = kExitOk;

    // Bound by many subcommands under different argument names: path is a package for 'info' and a
    // game folder for 'installed'. Sharing works because one command runs; two arguments of the
    // same command need separate variables.
    std::string path, path2;
    bool json = false;

    auto* info =
        app.add_subcommand("info", "Show a package's values, or a multi-package's entries");
    info->add_option("PKG", path, "package or multi-package file")->required();
    info->add_flag("--json", json, "print JSON");
    // The callback captures by reference because path and json are still unset here; it reads them
    // after parsing. The variables therefore have to live in Run until parse returns.
    info->callback([&] { status = RunInfo(path, json); });

    auto* list = app.add_subcommand("list", "List the files a package carries");
    list->add_option("PKG", path, "package or multi-package file")->required();
    list->add_flag("--json", json, "print JSON");
    list->callback([&] { status = RunList(path, json); });

    auto* verify = app.add_subcommand(
        "verify", "Read everything, decompress every block and check counts and sizes");
    verify->add_option("PKG", path, "package or multi-package file")->required();
    verify->callback([&] { status = RunVerify(path); });

    ExtractOptions extractOptions;
    auto* extract = app.add_subcommand(
        "extract", "Write a package's files, decompressed, in the game-folder layout");
    extract->add_option("PKG", extractOptions.package, "package file")->required();
    extract->add_option("DIR", extractOptions.dir, "target folder (default: the current one)");
    // Positional arguments fill in the order they are declared, so files can be named only after
    // DIR: 'extract a.zep x.txt' takes x.txt as the folder, while 'extract a.zep . x.txt' picks
    // the file.
    extract->add_option("FILE", extractOptions.files,
                        "only these files: place in the game folder (as 'list' shows) or name");
    extract->add_flag("--flat", extractOptions.flat, "write every file directly into DIR");
    extract->add_flag("--follow-symlinks", extractOptions.followLinks,
                      "follow folder links in DIR even where they lead outside it");
    extract->callback([&] { status = RunExtract(extractOptions); });

    auto* split = app.add_subcommand("split", "Write each package of a multi-package into DIR");
    split->add_option("MULTI", path, "multi-package file")->required();
    split->add_option("DIR", path2, "target folder")->required();
    split->callback([&] { status = RunSplit(path, path2); });

    MergeOptions mergeOptions;
    auto* merge = app.add_subcommand(
        "merge", "Build a multi-package from packages, multi-packages and MULTI::ENTRY references");
    // OUT comes first and the inputs after it: 'merge a.zep b.zep' means to write a.zep from b.zep
    // alone. The order of these two declarations is what sets this.
    merge->add_option("OUT", mergeOptions.out, "multi-package file to write")->required();
    merge->add_option("PKG", mergeOptions.inputs, "packages to put in")->required();
    merge->add_option("--name", mergeOptions.name, "name of the multi-package");
    merge->add_flag("--allow-selection", mergeOptions.allowSelection,
                    "let the user choose among the packages");
    // An option bound to a vector would by default go on taking the values after it, so
    // '--deselect a.zep bundle.zep b.zep' would swallow the positional arguments. With extra
    // arguments off, it takes one value each time it is given.
    merge
        ->add_option("--deselect", mergeOptions.deselect,
                     "mark this package file name as not selected (repeatable)")
        ->allow_extra_args(false);
    merge->add_flag("-f,--force", mergeOptions.force, "replace OUT if it exists");
    merge->callback([&] { status = RunMerge(mergeOptions); });

    auto* remove = app.add_subcommand("remove", "Remove a package from a multi-package");
    remove->add_option("MULTI", path, "multi-package file, changed in place")->required();
    remove->add_option("NAME", path2, "package file name as 'info' shows it")->required();
    remove->callback([&] { status = RunRemove(path, path2); });

    bool disabled = false;
    auto* install = app.add_subcommand("install", "Install a package's files into a game folder");
    install->add_option("PKG", path, "package file")->required();
    install->add_option("GAMEDIR", path2, "the game folder")->required();
    install->add_flag("--disabled", disabled, "install disabled (into Disabled folders)");
    bool installFollows = false;
    install->add_flag("--follow-symlinks", installFollows,
                      "follow folder links in GAMEDIR even where they lead outside it");
    install->callback([&] { status = RunInstall(path, path2, disabled, installFollows); });

    auto* installedCmd =
        app.add_subcommand("installed", "List the packages installed into a game folder");
    installedCmd->add_option("GAMEDIR", path, "the game folder")->required();
    installedCmd->add_flag("--json", json, "print the record as JSON");
    installedCmd->callback([&] { status = RunInstalled(path, json); });

    bool dryRun = false;
    auto* uninstall =
        app.add_subcommand("uninstall", "Take a package out; what its files covered comes back");
    uninstall->add_option("GAMEDIR", path, "the game folder")->required();
    uninstall->add_option("NAME", path2, "package name as 'installed' shows it")->required();
    uninstall->add_flag("--dry-run", dryRun, "only show what would be removed");
    uninstall->callback([&] { status = RunUninstall(path, path2, dryRun); });

    // The two commands differ only in their texts and the flag they pass on, so one loop body
    // declares both, 'disable' first.
    for (const bool enable : {false, true}) {
        auto* sub = app.add_subcommand(
            enable ? "enable" : "disable",
            enable ? "Move an installed package's files out of their Disabled folders"
                   : "Move an installed package's files into Disabled folders");
        sub->add_option("GAMEDIR", path, "the game folder")->required();
        sub->add_option("NAME", path2, "package name as 'installed' shows it")->required();
        // enable is captured by value because the loop variable is gone when the callback runs;
        // path and path2 stay references, since parsing fills them later.
        sub->callback([&, enable] { status = RunEnable(path, path2, enable); });
    }

    bool restoreDry = false;
    auto* restore = app.add_subcommand(
        "restore", "Take every installed package out and put the game's own files back");
    restore->add_option("GAMEDIR", path, "the game folder")->required();
    restore->add_flag("--dry-run", restoreDry, "only show what would change");
    restore->callback([&] { status = RunRestore(path, restoreDry); });

    auto* conflicts = app.add_subcommand(
        "conflicts", "List the places where packages lie on each other or on the game's files");
    conflicts->add_option("GAMEDIR", path, "the game folder")->required();
    conflicts->add_flag("--json", json, "print JSON");
    conflicts->callback([&] { status = RunConflicts(path, json); });

    auto* check = app.add_subcommand(
        "check", "Compare the game folder with its record (exit status 1 on a difference)");
    check->add_option("GAMEDIR", path, "the game folder")->required();
    check->callback([&] { status = RunCheck(path); });

    auto* repair = app.add_subcommand(
        "repair", "Roll back (or finish) a command on the game folder that was interrupted");
    repair->add_option("GAMEDIR", path, "the game folder")->required();
    repair->callback([&] { status = RunRepair(path); });

    UiOptions uiOptions;
    auto* ui = app.add_subcommand(
        "ui", "Serve the players' page for a game folder on this machine (until Ctrl-C)");
    ui->add_option("GAMEDIR", uiOptions.game, "the game folder")->required();
    // The range check makes a port such as 70000 a usage error before any server is started; 0
    // stays allowed because it asks for a free port.
    ui->add_option("--port", uiOptions.port, "port on 127.0.0.1 (default 0: a free one)")
        ->check(CLI::Range(0, 65535));
    ui->add_flag("--open", uiOptions.open,
                 "open the page in the default browser (through a file only you can read: "
                 "the token is on no command line)");
    // The lower bound of 1 turns a limit of 0 into a usage error, so 0 cannot be used to mean "no
    // limit".
    ui->add_option("--max-upload", uiOptions.uploadLimit,
                   "largest package the page takes, in bytes (default 512 MiB)")
        ->check(CLI::Range(size_t{1}, size_t{1} << 40));
    ui->callback([&] { status = RunUi(uiOptions); });

    auto* cat = app.add_subcommand("cat", "Work on the game's cat/dat archives");
    // 'cat' has no callback of its own, so it needs a subcommand in turn; without this line a bare
    // 'cat' would do nothing and exit with success.
    cat->require_subcommand(1);
    // Shared by the extract, add and remove commands of 'cat'. Only extract may leave it empty,
    // which stands for all files; the other two mark it required, so an empty list never reaches
    // them from the command line.
    std::vector<std::string> names;
    auto* catList = cat->add_subcommand("list", "List an archive's files");
    catList->add_option("ARCHIVE", path, "the .cat file (its .dat lies beside it)")->required();
    catList->add_flag("--json", json, "print JSON");
    catList->callback([&] { status = RunCatList(path, json); });
    auto* catExtract = cat->add_subcommand("extract", "Extract files, unpacking PCK data");
    catExtract->add_option("ARCHIVE", path, "the .cat file")->required();
    catExtract->add_option("DIR", path2, "target folder")->required();
    catExtract->add_option("NAME", names, "only these files (default: all)");
    bool followLinks = false;
    catExtract->add_flag("--follow-symlinks", followLinks,
                         "follow folder links in DIR even where they lead outside it");
    catExtract->callback([&] { status = RunCatExtract(path, path2, names, followLinks); });
    std::string prefix;
    bool pack = false;
    auto* catAdd = cat->add_subcommand("add", "Add files (created if missing)");
    catAdd->add_option("ARCHIVE", path, "the .cat file")->required();
    // Both plain paths and OTHER.cat::NAME references arrive in this one list as typed; the parser
    // does not tell them apart.
    catAdd->add_option("FILE", names, "files to add, or OTHER.cat::NAME to copy an entry")
        ->required();
    catAdd->add_option("--prefix", prefix, "folder inside the archive, e.g. scripts");
    catAdd->add_flag("--pack", pack, "pack files whose extension calls for PCK data");
    catAdd->callback([&] { status = RunCatAdd(path, names, prefix, pack); });
    auto* catRemove = cat->add_subcommand("remove", "Remove files");
    catRemove->add_option("ARCHIVE", path, "the .cat file")->required();
    catRemove->add_option("NAME", names, "names inside the archive")->required();
    catRemove->callback([&] { status = RunCatRemove(path, names); });

    auto* pck = app.add_subcommand("pck", "Pack or unpack the game's PCK data");
    pck->require_subcommand(1);
    auto* pckPack = pck->add_subcommand("pack", "Make PCK data of a plain file");
    pckPack->add_option("IN", path, "plain file")->required();
    pckPack->add_option("OUT", path2, "PCK file to write")->required();
    // The flag gives the direction: true packs, false unpacks. IN and OUT keep their order in both
    // commands, so only the kind of file behind each one changes.
    pckPack->callback([&] { status = RunPck(true, path, path2); });
    auto* pckUnpack = pck->add_subcommand("unpack", "Unpack PCK data");
    pckUnpack->add_option("IN", path, "PCK file")->required();
    pckUnpack->add_option("OUT", path2, "plain file to write")->required();
    pckUnpack->callback([&] { status = RunPck(false, path, path2); });

    std::string packageDir;
    auto* unpack = app.add_subcommand(
        "unpack", "Write a package's files and values into a new folder, for 'create'");
    unpack->add_option("PKG", path, "package or multi-package file")->required();
    unpack->add_option("DIR", packageDir, "folder to make (it may exist if empty)")->required();
    unpack->callback([&] { status = RunUnpack(path, packageDir); });

    CreateOptions createOptions;
    auto* create = app.add_subcommand(
        "create", "Make a package or multi-package from a folder with package.json or multi.json");
    create->add_option("DIR", createOptions.dir, "folder with the manifest and the files")
        ->required();
    create->add_option("OUT", createOptions.out, "package file to write")->required();
    create->add_flag("-f,--force", createOptions.force, "replace OUT if it exists");
    // This footer belongs to the subcommand, so the manifest help appears under 'create --help'
    // and not in the general help.
    create->footer(kCreateFooter);
    create->callback([&] { status = RunCreate(createOptions); });

    bool verbose = false;
    BatchConvertOptions batch;
    auto* convert = app.add_subcommand(
        "convert", "Convert old-format packages into the new format: OLD NEW, or many with -o");
    // Both forms share one list, because the parser cannot know whether -o will follow. It ensures
    // at least one input; the callback checks the exact count for OLD NEW.
    convert->add_option("INPUT", batch.inputs, "OLD NEW; with -o, packages and folders")
        ->required();
    convert->add_option("-o,--output", batch.outDir, "folder for the converted packages");
    // The range is checked at parsing, so 0 is refused; leaving the option out is the way to get
    // the default.
    convert
        ->add_option("-j,--jobs", batch.jobs,
                     "with -o: conversions at once (default: one per processor)")
        ->check(CLI::Range(1u, 256u));
    convert->add_flag("-f,--force", batch.force, "with -o: replace converted packages that exist");
    convert->add_flag("-v,--verbose", verbose, "show the converter's report (OLD NEW only)");
    convert->footer(kConvertFooter);
    // -o alone decides the form. 'convert a b' converts a into b, 'convert a b -o out' treats both
    // as inputs for the folder out, and 'convert a b c' is a usage error.
    convert->callback([&] {
        if (batch.outDir.empty()) {
            // count asks whether --jobs was typed at all, which the value in batch.jobs would not
            // tell reliably. Options of the other form are refused rather than silently ignored.
            if (batch.inputs.size() != 2 || batch.force || convert->count("--jobs"))
                status = UsageError("convert",
                                    "convert takes OLD NEW, or inputs with -o DIR "
                                    "(--jobs and --force go with -o)");
            else
                status = RunConvert(batch.inputs[0], batch.inputs[1], verbose);
        } else if (verbose) {
            status = UsageError("convert", "--verbose goes with the OLD NEW form only");
        } else {
            status = RunBatchConvert(batch);
        }
    });

    try {
        // The chosen command runs inside this call, once its arguments are bound, so status is
        // final when parse returns. For 'ui' that means parse returns only after RunUi does.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports help and version requests as exceptions with exit code 0; app.exit prints
        // their text and returns that 0. They have to be sorted out before the error messages
        // below.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        fflush(stdout);
        // A mistyped command reads better named than as a missing one.
        if (argc > 1 && argv[1][0] != '-') {
            // An empty filter makes get_subcommands return the declared commands; without an
            // argument it would return only the parsed ones, and a mistyped name is never among
            // those.
            bool known = false;
            for (const CLI::App* sub : app.get_subcommands({}))
                known = known || sub->get_name() == argv[1];
            if (!known) {
                // Only the first argument is compared. 'zeptool lst a.zep' ends here, but 'zeptool
                // cat lst a.cat' does not, since 'cat' is known, and gets the parser's own message
                // below.
                fprintf(stderr,
                        "zeptool: unknown command '%s'\nRun 'zeptool --help' for the commands.\n",
                        argv[1]);
                return kExitUsage;
            }
        }
        fprintf(stderr,
                "zeptool: %s\nRun 'zeptool --help' or 'zeptool COMMAND --help' for usage.\n",
                e.what());
        return kExitUsage;
    }
    return status;
}

}  // namespace

// Run gets the arguments from the Utf8Arguments object instead of the raw ones, and that object
// lives until Run has returned. The console is prepared first, before anything can be printed.
int main(int argc, char** argv) {
    zep::platform::PrepareConsole();
    zep::platform::Utf8Arguments args(argc, argv);
    int status = Run(args.argc(), args.argv());
    fflush(stdout);
    return status;
}
