#pragma once
// The command lines of the two programs, as parser tables. Kept apart from the programs themselves so
// that tests and fuzzers exercise exactly the tables the programs use.
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli_args.hpp"

namespace kelmora::cli {

inline constexpr std::string_view JOURNAL_TOOL_DESCRIPTION = "Kelmora synchronisieren und auswerten";
inline constexpr std::string_view DESKTOP_PROGRAM_DESCRIPTION = "GUI für das Kelmora";
// The help line of the command word: "audit" as the only command that does not synchronise and that
// ends with status 1 when it finds something, "failures" because its log is not one of the raw logs.
inline constexpr std::string_view JOURNAL_TOOL_COMMAND_HELP =
    "audit prüft kelmora-ledger.jsonl und die Rohprotokolle dagegen, ohne zu synchronisieren (Status 1 bei "
    "einer nachträglichen Änderung oder einer Zeile, die nicht ins Journal gelangt); failures zeigt die "
    "fehlgeschlagenen Signierversuche aus "
    "manual-signature-failures.csv mit Ursache, neueste zuerst; quota zählt die Signaturen des "
    "Abrechnungsmonats (UTC) gegen das Kontingent des Tarifs, nur die Signaturen, die dieses Journal kennt; "
    "check-release prüft jede signierbare Datei der Ordner (Status 1, wenn eine nicht signiert, beschädigt "
    "oder ohne Zeitstempel ist); team init richtet die Team-Datenbank (PostgreSQL) ein, team push "
    "synchronisiert und sendet, was ihr fehlt, team sync schreibt das Team-Journal mit der Spalte Agent in "
    "den Ordner von --journal-root (danach lesen alle Befehle dort das Team-Journal), team status zeigt "
    "Geräte und Einträge, team audit prüft die "
    "Ketten aller Geräte (Status 1 bei einem Bruch)";

// kelmora-journal [{sync,stats,site,export-txt,audit,verify,check-release,failures,quota,team}] [file ...]
//                 [--journal-root R] [--source-root S] [--output F] [--json] [--plan P] [--fail-at N]
//                 [--ca FILE] [--database D] [--insecure] [--version]
ArgumentParser journal_tool_parser(const std::vector<std::string>& command_names);
// kelmora [--journal-root R] [--source-root S] [--version] [--install-wrapper] [--sync] [--build-site]
//         [--open-site]
ArgumentParser desktop_program_parser();

}  // namespace kelmora::cli
