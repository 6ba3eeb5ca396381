/*
 * Turns the command table into completion scripts for bash, zsh, fish, elvish and PowerShell.
 * nodes() flattens the tree into one Node per command, and each generator loops over that list to
 * write plain script text, which does its work later inside the user's shell. The scripts share
 * one plan: replay the words typed so far to find the current command's path, then offer that
 * command's candidates. The path key is joined with "__" for bash, zsh and fish and with ";" for
 * elvish and PowerShell, so the part that builds the key and the part that looks it up must agree.
 * Nothing is kept between calls.
 */
#include <fmt/format.h>

#include "libs/config/generate.hpp"
#include "libs/config/tree.hpp"

namespace corvane::cli {

namespace {

// One command as the completion scripts see it.
struct Node {
    // Begins with the program name, so the joined path of the root node is never empty and can
    // serve as a key in the scripts.
    std::vector<std::string> path;                                 // {"corvane", "device", "list"}
    // Ends with the help entry when the command has subcommands, although help is not among the
    // spec's own subcommands.
    std::vector<std::pair<std::string, std::string>> subcommands;  // name, about
    std::vector<ArgSpec> options;                                  // with the help and version flags
    // Filled only from positionals that list accepted words; a free-form positional adds nothing,
    // so the scripts have no candidates for it.
    std::vector<std::string> positional_words;                     // accepted words of positionals
};

// Fields not set here keep the ArgSpec defaults.
ArgSpec builtin_flag(char short_name, std::string long_name, std::string_view help) {
    ArgSpec a;
    a.short_name = short_name;
    a.long_name = std::move(long_name);
    a.help = std::string(help);
    return a;
}

// Appends the node for spec and then recurses, so a parent comes before its children in out. The
// path is extended on a copy for each child, which keeps siblings from seeing each other's words.
void collect(const CommandSpec& spec, std::vector<std::string> path, std::vector<Node>& out, bool is_help) {
    Node node;
    node.path = path;
    for (const auto& sub : spec.subcommands) node.subcommands.emplace_back(sub.name, sub.about);
    if (!spec.subcommands.empty()) node.subcommands.emplace_back(help_command, help_about);
    for (const auto& a : spec.args) {
        if (a.positional) {
            node.positional_words.insert(node.positional_words.end(), a.accepted.begin(), a.accepted.end());
        } else {
            node.options.push_back(a);
        }
    }
    node.options.push_back(builtin_flag('h', "help", help_flag_text));
    node.options.push_back(builtin_flag('V', "version", version_flag_text));
    out.push_back(node);
    // The help command is a leaf: it has the two flags but no subcommands below it.
    if (is_help) return;
    for (const auto& sub : spec.subcommands) {
        auto child = path;
        child.push_back(sub.name);
        collect(sub, child, out, false);
    }
    if (!spec.subcommands.empty()) {
        auto child = path;
        child.emplace_back(help_command);
        // Help is described by constants and not by an entry of spec.subcommands, so a bare spec
        // is made here to give it a node like the others.
        CommandSpec help{std::string(help_command), std::string(help_about), false, {}, {}};
        collect(help, child, out, true);
    }
}

// The scripts write "corvane" literally as the starting path, while the keys made from these nodes
// start with program_name. Both must spell the same word or no lookup would match.
std::vector<Node> nodes() {
    std::vector<Node> out;
    collect(command_tree(), {std::string(program_name)}, out, false);
    return out;
}

// With "__" the words corvane, device, list give "corvane__device__list". An empty list gives an
// empty string, which bash_script relies on when it joins words that may not be there.
std::string join(const std::vector<std::string>& words, std::string_view sep) {
    std::string s;
    for (const auto& w : words) {
        if (!s.empty()) s += sep;
        s += w;
    }
    return s;
}

// The spellings as typed, short before long: 'h' and "help" give "-h" and "--help". A short name
// of 0 or an empty long name means that form does not exist and is left out.
std::vector<std::string> option_words(const ArgSpec& a) {
    std::vector<std::string> w;
    if (a.short_name != 0) w.push_back(std::string("-") + a.short_name);
    if (!a.long_name.empty()) w.push_back("--" + a.long_name);
    return w;
}

// Single-quoted for POSIX shells and fish: a quote closes, is escaped, reopens.
std::string sh_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // The text it's comes out as 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Single-quoted for PowerShell and elvish: a quote is doubled.
std::string doubled_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // The text it's comes out as 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// The POSIX-shell loop body that follows the command words typed so far:
// "corvane,device" moves the path to "corvane__device".
std::string path_cases(const std::vector<Node>& all) {
    // Used by both bash and zsh, whose loops set w and cmdpath under these names. There is no
    // default branch, so a word that is not a subcommand of the current command, such as a flag,
    // leaves cmdpath as it was.
    std::string s = "        case \"${cmdpath},${w}\" in\n";
    for (const auto& n : all)
        for (const auto& [name, about] : n.subcommands)
            s += fmt::format("            {},{}) cmdpath=\"{}__{}\" ;;\n", join(n.path, "__"), name, join(n.path, "__"),
                             name);
    return s + "        esac\n";
}

// The script first walks the typed words to set cmdpath, then a case on cmdpath picks the branch
// of one node. Within a branch the value of the preceding option is tried first and returns early,
// so flags and subcommands are not offered where a value is expected.
std::string bash_script() {
    auto all = nodes();
    std::string s;
    s += "_corvane() {\n";
    s += "    local cur prev cmdpath i w\n";
    s += "    COMPREPLY=()\n";
    s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
    s += "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
    s += "    cmdpath=\"corvane\"\n";
    // Stops before COMP_CWORD: the word under the cursor is still being typed and must not move
    // the path.
    s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    s += "        w=\"${COMP_WORDS[i]}\"\n";
    s += path_cases(all);
    s += "    done\n\n";
    s += "    case \"${cmdpath}\" in\n";
    for (const auto& n : all) {
        std::vector<std::string> words;
        for (const auto& o : n.options)
            for (auto& w : option_words(o)) words.push_back(w);
        for (const auto& [name, about] : n.subcommands) words.push_back(name);
        for (const auto& w : n.positional_words) words.push_back(w);
        s += fmt::format("        {})\n", join(n.path, "__"));
        // compgen -W splits this list on whitespace, so a candidate has to be a single word
        // without spaces.
        s += fmt::format("            opts={}\n", sh_quote(join(words, " ")));
        // Collected apart from s so that the inner case is written only when some option of this
        // command takes a value.
        std::string values;
        for (const auto& o : n.options) {
            if (!o.takes_value) continue;
            // Gives a case pattern covering both spellings, such as "-x|--example".
            std::string patterns = join(option_words(o), "|");
            // Without accepted words the value completes as a file name. The braces of ${cur} are
            // doubled in these two lines because they pass through fmt::format; the plain literals
            // elsewhere need single ones.
            if (o.accepted.empty())
                values += fmt::format("                {}) COMPREPLY=($(compgen -f -- \"${{cur}}\")); return 0 ;;\n",
                                      patterns);
            else
                values += fmt::format("                {}) COMPREPLY=($(compgen -W {} -- \"${{cur}}\")); return 0 ;;\n",
                                      patterns, sh_quote(join(o.accepted, " ")));
        }
        if (!values.empty()) s += "            case \"${prev}\" in\n" + values + "            esac\n";
        s += "            COMPREPLY=($(compgen -W \"${opts}\" -- \"${cur}\"))\n";
        s += "            return 0\n";
        s += "            ;;\n";
    }
    s += "    esac\n";
    s += "}\n\n";
    // When the function produces no match, bash falls back to its own default completions and then
    // to file names.
    s += "complete -F _corvane -o bashdefault -o default corvane\n";
    return s;
}

// Same walk as in bash, but option values are handled in a separate case ahead of the candidate
// lists, and the candidates carry descriptions.
std::string zsh_script() {
    auto all = nodes();
    std::string s;
    // compinit looks for this tag on the first line of a file in fpath, so nothing may be written
    // before it.
    s += "#compdef corvane\n\n";
    s += "_corvane() {\n";
    s += "    local cmdpath=corvane i w\n";
    s += "    local -a candidates\n";
    // zsh arrays count from 1, so words[1] is the program and the first argument is at 2. CURRENT
    // is the word being completed and is left out of the walk.
    s += "    for ((i = 2; i < CURRENT; i++)); do\n";
    s += "        w=\"${words[i]}\"\n";
    s += path_cases(all);
    s += "    done\n";
    // The key pairs the command path with the preceding word, for example
    // "corvane__device__list,--limit". The same option name can therefore complete differently
    // under different commands.
    s += "    case \"${cmdpath},${words[CURRENT-1]}\" in\n";
    for (const auto& n : all)
        for (const auto& o : n.options) {
            if (!o.takes_value) continue;
            for (const auto& w : option_words(o)) {
                if (o.accepted.empty())
                    s += fmt::format("        {},{}) _files; return ;;\n", join(n.path, "__"), w);
                else
                    s += fmt::format("        {},{}) compadd -- {}; return ;;\n", join(n.path, "__"), w,
                                     join(o.accepted, " "));
            }
        }
    s += "    esac\n";
    s += "    case \"${cmdpath}\" in\n";
    for (const auto& n : all) {
        s += fmt::format("        {})\n            candidates=(\n", join(n.path, "__"));
        // _describe takes entries as "name:description", splitting at the colon; this is also why
        // the accepted words below get a bare trailing colon.
        for (const auto& [name, about] : n.subcommands)
            s += fmt::format("                {}\n", sh_quote(name + ":" + about));
        for (const auto& o : n.options)
            for (const auto& w : option_words(o)) s += fmt::format("                {}\n", sh_quote(w + ":" + o.help));
        for (const auto& w : n.positional_words) s += fmt::format("                {}\n", sh_quote(w + ":"));
        s += "            )\n            ;;\n";
    }
    s += "    esac\n";
    s += "    _describe -t commands 'corvane' candidates\n";
    s += "}\n\n";
    // Supports two ways of loading. When autoloaded, the file itself is the body of _corvane, so
    // it has to run the completion at once; when sourced, it only registers the function with
    // compdef.
    s += "if [ \"$funcstack[1]\" = \"_corvane\" ]; then\n    _corvane \"$@\"\nelse\n    compdef _corvane corvane\nfi\n";
    return s;
}

// Fish takes one declarative complete line per candidate instead of a single function. The helper
// __corvane_path recomputes the path, and each line carries a condition comparing it with its own
// node.
std::string fish_script() {
    auto all = nodes();
    std::string s;
    s += "function __corvane_path\n";
    // Tokens before the cursor in the current process only, without the one being typed.
    s += "    set -l tokens (commandline -opc)\n";
    s += "    set -l cmdpath corvane\n";
    s += "    for t in $tokens[2..-1]\n";
    s += "        switch \"$cmdpath,$t\"\n";
    for (const auto& n : all)
        for (const auto& [name, about] : n.subcommands)
            s += fmt::format("            case {}\n                set cmdpath {}\n",
                             sh_quote(join(n.path, "__") + "," + name), join(n.path, "__") + "__" + name);
    s += "        end\n";
    s += "    end\n";
    s += "    echo $cmdpath\n";
    s += "end\n\n";
    // Turns file completion off for the whole command; options that take a free value turn it back
    // on with -F.
    s += "complete -c corvane -f\n";
    for (const auto& n : all) {
        // Quoted as a whole so that fish runs the test at completion time and not when the script
        // is loaded.
        std::string cond = sh_quote("test (__corvane_path) = " + join(n.path, "__"));
        for (const auto& [name, about] : n.subcommands)
            s += fmt::format("complete -c corvane -n {} -a {} -d {}\n", cond, sh_quote(name), sh_quote(about));
        for (const auto& o : n.options) {
            std::string line = fmt::format("complete -c corvane -n {}", cond);
            // The -s and -l switches want names without dashes, so the raw names are used and not
            // option_words.
            if (o.short_name != 0) line += fmt::format(" -s {}", o.short_name);
            if (!o.long_name.empty()) line += fmt::format(" -l {}", o.long_name);
            // -r marks the option as needing a value. An empty accepted list then offers files,
            // while a non-empty one offers just those words.
            if (o.takes_value) line += o.accepted.empty() ? " -r -F" : " -r -f -a " + sh_quote(join(o.accepted, " "));
            if (!o.help.empty()) line += " -d " + sh_quote(o.help);
            s += line + "\n";
        }
        if (!n.positional_words.empty())
            s += fmt::format("complete -c corvane -n {} -a {}\n", cond, sh_quote(join(n.positional_words, " ")));
    }
    return s;
}

// Builds a map from command path to a function that emits candidates, then finds the key and calls
// its function.
std::string elvish_script() {
    auto all = nodes();
    std::string s;
    s += "use builtin\nuse str\n\n";
    s += "set edit:completion:arg-completer[corvane] = {|@words|\n";
    s += "    fn cand {|text desc|\n";
    s += "        edit:complex-candidate $text &display=$text' '$desc\n";
    s += "    }\n";
    s += "    var completions = [\n";
    for (const auto& n : all) {
        s += fmt::format("        &{}= {{\n", doubled_quote(join(n.path, ";")));
        for (const auto& [name, about] : n.subcommands)
            s += fmt::format("            cand {} {}\n", doubled_quote(name), doubled_quote(about));
        for (const auto& o : n.options)
            for (const auto& w : option_words(o))
                s += fmt::format("            cand {} {}\n", doubled_quote(w), doubled_quote(o.help));
        for (const auto& w : n.positional_words) s += fmt::format("            cand {} ''\n", doubled_quote(w));
        s += "        }\n";
    }
    s += "    ]\n";
    s += "    var command = 'corvane'\n";
    // The elvish slice leaves out its end, so this skips both the program name and the last word,
    // which is still being typed. A word is added to the key only if the longer key exists, so
    // flags and values are passed over.
    s += "    for word $words[1..-1] {\n";
    s += "        if (has-key $completions $command';'$word) {\n";
    s += "            set command = $command';'$word\n";
    s += "        }\n";
    s += "    }\n";
    s += "    $completions[$command]\n";
    s += "}\n";
    return s;
}

// Emits one switch branch per command, each producing CompletionResult objects that are filtered
// and sorted at the end.
std::string powershell_script() {
    auto all = nodes();
    std::string s;
    s += "using namespace System.Management.Automation\n";
    s += "using namespace System.Management.Automation.Language\n\n";
    s += "Register-ArgumentCompleter -Native -CommandName 'corvane' -ScriptBlock {\n";
    s += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
    s += "    $commandElements = $commandAst.CommandElements\n";
    s += "    $command = @(\n";
    s += "        'corvane'\n";
    s += "        for ($i = 1; $i -lt $commandElements.Count; $i++) {\n";
    s += "            $element = $commandElements[$i]\n";
    s += "            if ($element -isnot [StringConstantExpressionAst] -or\n";
    s += "                $element.StringConstantType -ne [StringConstantType]::BareWord -or\n";
    // Collecting stops at the first flag, at anything that is not a bare word, or at the word
    // being completed. For "corvane device l" with "l" under completion the key is
    // "corvane;device".
    s += "                $element.Value.StartsWith('-') -or\n";
    s += "                $element.Value -eq $wordToComplete) {\n";
    s += "                break\n";
    s += "            }\n";
    s += "            $element.Value\n";
    s += "        }) -join ';'\n\n";
    s += "    $completions = @(switch ($command) {\n";
    for (const auto& n : all) {
        s += fmt::format("        {} {{\n", doubled_quote(join(n.path, ";")));
        for (const auto& o : n.options)
            for (const auto& w : option_words(o)) {
                // "--help" becomes "help". This is the text shown in the list and the tooltip when
                // there is no help text, since CompletionResult refuses an empty tooltip.
                std::string bare = w.substr(w.find_first_not_of('-'));
                s += fmt::format(
                    "            [CompletionResult]::new({}, {}, [CompletionResultType]::ParameterName, {})\n",
                    doubled_quote(w), doubled_quote(bare), doubled_quote(o.help.empty() ? bare : o.help));
            }
        for (const auto& [name, about] : n.subcommands)
            s +=
                fmt::format("            [CompletionResult]::new({}, {}, [CompletionResultType]::ParameterValue, {})\n",
                            doubled_quote(name), doubled_quote(name), doubled_quote(about));
        for (const auto& w : n.positional_words)
            s +=
                fmt::format("            [CompletionResult]::new({}, {}, [CompletionResultType]::ParameterValue, {})\n",
                            doubled_quote(w), doubled_quote(w), doubled_quote(w));
        // A PowerShell switch goes on testing later branches after a match unless it is told to
        // break.
        s += "            break\n        }\n";
    }
    s += "    })\n\n";
    // A native completer has to filter by prefix itself; -like ignores case. Sorting on the list
    // text puts flags in order by name without their dashes.
    s += "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n";
    s += "        Sort-Object -Property ListItemText\n";
    s += "}\n";
    return s;
}

}  // namespace

// The match is exact and case-sensitive. A name added to shells in the header also needs a branch
// here, or it ends in the error.
std::expected<std::string, std::string> completion_script(std::string_view shell) {
    if (shell == "bash") return bash_script();
    if (shell == "zsh") return zsh_script();
    if (shell == "fish") return fish_script();
    if (shell == "elvish") return elvish_script();
    if (shell == "powershell") return powershell_script();
    return std::unexpected(fmt::format("unsupported shell {}", shell));
}

}  // namespace corvane::cli
