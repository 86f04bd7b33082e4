/*
 * Builds the argument tables for the journal tool and the desktop program. Each function returns a
 * new parser by value and parses nothing itself, so the caller still has to hand it the arguments.
 */
#include "tools/option_tables.hpp"

namespace kelmora::cli {

// The command words come from the caller while their help is a fixed text in the header, so a new
// command needs an addition to that text as well.
ArgumentParser journal_tool_parser(const std::vector<std::string>& command_names) {
  ArgumentParser parser("kelmora-journal", std::string(JOURNAL_TOOL_DESCRIPTION));
  parser.add_positional("command", command_names, true, std::string(JOURNAL_TOOL_COMMAND_HELP));
  // What these words mean depends on the command, so this table cannot limit them to a set of
  // choices.
  parser.add_positional_list("file",
                             "Dateien, die \"verify\" im Journal sucht und deren Signatur es prüft; "
                             "Ordner, die \"check-release\" durchsucht; nach \"team\" init, push, sync, "
                             "status oder audit");
  parser.add_option("journal-root");
  parser.add_option("source-root");
  parser.add_option("output");
  parser.add_flag("json",
                  "Ergebnis von \"verify\", \"check-release\", \"failures\", \"quota\", \"team push\", "
                  "\"team sync\" und \"team status\" als JSON");
  // Declared without a list of choices, because a plain number is accepted beside the two names.
  parser.add_option("plan", "Tarif für \"quota\" in diesem Aufruf: basic, premium oder Signaturen im Monat");
  parser.add_option("fail-at",
                    "\"quota\" endet mit Status 1, sobald der Verbrauch diesen Prozentwert erreicht");
  parser.add_option("ca",
                    "Vertrauenswürdige Stammzertifikate (PEM) für die Signaturprüfung von \"verify\" und "
                    "\"check-release\"");
  // The help names other places for the password because command lines can show up in process
  // lists.
  parser.add_option("database",
                    "Team-Datenbank als libpq-Verbindungsangabe oder URI (sonst KELMORA_DATABASE); das "
                    "Passwort kommt aus ~/.pgpass, der Dienstdatei oder PGPASSWORD");
  parser.add_flag("insecure",
                  "erlaubt eine unverschlüsselte Verbindung zu einer Team-Datenbank auf einem "
                  "anderen Rechner");
  parser.add_flag("version");
  return parser;
}

ArgumentParser desktop_program_parser() {
  ArgumentParser parser("kelmora", std::string(DESKTOP_PROGRAM_DESCRIPTION));
  // The table does not make these switches exclude each other: whether and in which order --sync
  // and --build-site run together is up to the caller.
  parser.add_option("journal-root");
  parser.add_option("source-root");
  parser.add_flag("version");
  parser.add_flag("install-wrapper");
  parser.add_flag("sync");
  parser.add_flag("build-site");
  parser.add_flag("open-site");
  return parser;
}

}  // namespace kelmora::cli
