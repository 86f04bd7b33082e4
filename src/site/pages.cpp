/*
 * Writes the bodies of the start, help, command-line, version, imprint and privacy pages; each
 * result is finished HTML that page_document() can insert unchanged. German is chosen by the exact
 * text "de", and every other value gives English. Values that come from outside, such as paths,
 * messages and history lines, pass through markup escaping, while the long literals are already
 * HTML. version_lines() prepares the history text for versions_body(), and provider_address()
 * splits the configured address for imprint_body(). No function keeps state, so they can be called
 * in any order.
 */
#include "site/pages.hpp"

#include "azure/cost_estimate.hpp"
#include "core/csv.hpp"
#include "core/error.hpp"
#include "core/markup.hpp"
#include "core/unicode.hpp"
#include "journal/record.hpp"
#include "kelmora/build_settings.hpp"
#include "kelmora/version.hpp"
#include "site/frame.hpp"

namespace kelmora::site {

namespace {

// Both arguments are plain text. The result is finished HTML and must not be escaped again, or the
// tag itself would appear on the page.
std::string link(std::string_view href, std::string_view text) {
  return "<a href=\"" + markup::escape(href) + "\">" + markup::escape(text) + "</a>";
}

// Uses the configured address both as target and as visible text. It is escaped for HTML but not
// percent-encoded, so the setting has to be an address that can stand in a URL as it is.
std::string mailto_link() {
  const std::string_view address = build::SUPPORT_EMAIL;
  return link(std::string("mailto:") + std::string(address), address);
}

// Escapes its argument, so a path such as C:\R&D is shown unchanged. Do not hand it text that
// already contains markup or entities.
std::string code(std::string_view text) { return "<code>" + markup::escape(text) + "</code>"; }

}  // namespace

// Splits the one configured line at its commas: "Sample Road 1, 12345 Sampletown, Country" gives
// the street "Sample Road 1" and the town "12345 Sampletown". Whatever follows a second comma is
// dropped; imprint_body() writes the country itself.
PostalAddress provider_address() {
  PostalAddress address;
  const std::string_view setting = build::PROVIDER_ADDRESS;
  const std::size_t comma = setting.find(',');
  // Without a comma find() returns npos, and substr() then takes the whole setting as the street.
  address.street = text::trim(setting.substr(0, comma));
  // The check is needed because npos + 1 wraps to 0, which would make the town a second copy of
  // the street. Without a comma the town is left as it was constructed.
  if (comma != std::string_view::npos) {
    std::string_view rest = setting.substr(comma + 1);
    // The inner find() may return npos as well; then the rest up to the end is the town.
    address.town = text::trim(rest.substr(0, rest.find(',')));
  }
  return address;
}

// `cards` is finished HTML, such as summary_cards() returns, and is copied unchanged to the top.
// The status message and the coverage note are plain text and are escaped, so markup in them would
// be shown literally.
std::string home_body(std::string_view lang, std::string_view cards, std::string_view status_message,
                      std::string_view coverage_note) {
  const bool de = lang == "de";
  std::string out(cards);
  out += "\n<section class=\"panel\">\n<h2>";
  out += de ? "Was wird erfasst?" : "What is recorded?";
  out += "</h2>\n<p>";
  out += de ? "Kelmora führt die Daten des lokalen Wrappers und vorhandene Signaturprotokolle in einer "
              "gemeinsamen "
              "Ansicht zusammen. Erfasst werden Programm, Datei, lokale Uhrzeit, UTC-Zeit, Prüfergebnis, "
              "SHA-256 "
              "und die Herkunft des Eintrags."
            : "Kelmora brings local wrapper data and existing signing logs together in one common view. It "
              "records "
              "the program, file, local time, UTC time, verification result, SHA-256, and the origin of each "
              "record.";
  out += "</p>\n<p class=\"success\">";
  // The amount is fixed text, not a calculated value. help_body() and the cost page state the same
  // zero cost in their own literals, so a change has to be made in each of them.
  out += de ? "Für die lokale Journalerfassung entstehen 0,00 USD zusätzliche Azure-Kosten: Es werden weder "
              "Diagnostic Settings noch Azure Storage, Event Hubs oder Log Analytics benötigt."
            : "Local journal capture adds USD 0.00 in Azure costs: it needs no Diagnostic Settings, Azure "
              "Storage, "
              "Event Hubs, or Log Analytics.";
  out += "</p>\n<p class=\"notice\">";
  markup::append_escaped(out, status_message);
  out += "</p>\n<p class=\"notice\">";
  markup::append_escaped(out, coverage_note);
  out += "</p>\n<p class=\"buttons\">";
  // The targets are bare file names because a page and its neighbours share one language folder.
  // They have to match the names in the navigation tables of frame.cpp; nothing checks this when
  // the program is built.
  if (de) {
    out += link("ergebnisse.html", "Ergebnisse öffnen") + "\n" +
           link("azure-kosten.html", "Hypothetische Azure-Kosten") + "\n" +
           link("hilfe.html", "Bedienung und Wrapper-Hilfe");
  } else {
    out += link("results.html", "Open results") + "\n" +
           link("azure-costs.html", "Hypothetical Azure costs") + "\n" +
           link("help.html", "Help and wrapper setup");
  }
  out += "</p>\n</section>";
  return out;
}

// The two languages are separate texts, not translations line by line: German has three panels and
// returns early, English has two. A change to one therefore has no automatic counterpart in the
// other. The two folders are the only arguments that appear in the text, and code() escapes them.
std::string help_body(std::string_view lang, std::string_view source_root, std::string_view workspace) {
  using namespace kelmora::azure;
  // The page addresses used in the button rows come from the azure namespace opened above, while
  // the neighbouring cost page is linked by its file name.
  std::string out;
  if (lang == "de") {
    out += "<section class=\"panel\">\n<h2>Bedienung</h2>\n<ol>\n";
    out += "<li>Die App liest die Rohprotokolle aus " + code(source_root) +
           " und schreibt das abgeleitete Journal in " + code(workspace) + ".</li>\n";
    // The literals from here on are finished HTML and are not escaped again, so tags work in them
    // and a special character has to be written as an entity by hand.
    out +=
        "<li>Die Rohprotokolle werden nie verändert. Vorhandene automatische und historische Einträge werden "
        "bei "
        "jedem Lesen in dasselbe Feldschema wie lokale Wrapper-Daten umgerechnet. Die Spalte „Erfassung“ "
        "zeigt, "
        "ob ein Eintrag direkt vom Wrapper stammt oder nur wrapperkompatibel dargestellt wird.</li>\n";
    out +=
        "<li>Über der Tabelle lassen sich Monat und Programm filtern; ein Klick auf eine Spaltenüberschrift "
        "sortiert die Tabelle.</li>\n";
    out +=
        "<li>„Statistikgrafiken“ öffnet Diagramme pro Monat, pro Programm und eine monatlich gestapelte "
        "Übersicht. Jedes Programm erhält eine eigene Farbe, die aus seinem Namen abgeleitet wird und "
        "dauerhaft "
        "gleich bleibt. Programme mit nur einer Signatur bleiben einzeln sichtbar; eine graue Sammelgruppe "
        "„Andere“ gibt es nicht mehr.</li>\n";
    out +=
        "<li>Der zusätzliche Reiter „Azure-Kosten“ berechnet für alle vorhandenen Journalzeilen "
        "näherungsweise, "
        "was ein hypothetischer Export als Azure-SignTransactions-Protokolle kosten würde. Die Annahmen und "
        "die "
        "offiziellen Preislinks stehen direkt neben der Rechnung.</li>\n";
    // The daily limit, the data sent and the 90 days are plain words here. The English list below
    // and both languages of privacy_body() repeat them, so all four places must change together
    // with the update check.
    out +=
        "<li>Beim Start prüft die Anwendung höchstens einmal pro Kalendertag die veröffentlichte Version. "
        "Gesendet "
        "werden nur die zufällige pseudonyme <code>installation_id</code> und die lokale Versionsnummer. Nur "
        "eine "
        "erfolgreich erkannte neuere Version startet die 90-Tage-Frist; ein Netzwerk-, DNS-, TLS- oder "
        "Serverfehler allein startet keine Frist.</li>\n";
    out += "<li>„Lokale Webseite“ erzeugt diese Seiten neu und öffnet die Ergebnisübersicht.</li>\n";
    out += "</ol>\n</section>\n";

    out += "<section class=\"panel\">\n<h2>Warum der lokale Wrapper empfohlen wird</h2>\n";
    out +=
        "<p>Der Wrapper steht unmittelbar vor SignTool. Er kennt deshalb den Programmnamen und den lokalen "
        "Artefaktpfad, startet die vorhandene Azure-Signierung, prüft anschließend die Signatur und "
        "berechnet erst "
        "danach den SHA-256-Wert der endgültig signierten Datei. Diese Angaben schreibt er atomar in eine "
        "lokale "
        "CSV-Datei.</p>\n";
    out +=
        "<p class=\"success\">Für diese Journalerfassung entstehen keinerlei zusätzliche Azure-Kosten. Die "
        "ohnehin verwendete Artifact-Signing-Signatur bleibt unverändert; es werden nur lokale "
        "Protokolldaten "
        "ergänzt.</p>\n";
    out +=
        "<p>Der Wrapper ersetzt weder Azure Artifact Signing noch die bestehende Anmeldung. Er benötigt "
        "Windows "
        "SignTool, die Azure Artifact Signing Client Tools und die eigene Metadatendatei. Signaturen, die "
        "direkt "
        "ohne Wrapper ausgeführt werden, lassen sich auf dem lokalen Rechner nicht vollständig "
        "erfassen.</p>\n";
    out += "</section>\n";

    out += "<section class=\"panel\">\n<h2>Unterstützung bei der Einrichtung</h2>\n";
    // Each backslash of the path is doubled for the C++ literal and appears once on the page. The
    // percent signs reach the page as they are, so the reader sees the variable and not the folder
    // it stands for.
    out +=
        "<p>In der Windows-Anwendung öffnet „Wrapper-Unterstützung“ einen Assistenten. Er prüft den Status "
        "und "
        "kann die mitgelieferte Wrapper-Datei für den aktuellen Benutzer unter "
        "<code>%LOCALAPPDATA%\\TervaneSoftware\\Kelmora\\LocalWrapper</code> bereitstellen. Die Vorlage im "
        "Programmordner gilt für sich allein nicht als verwendeter Wrapper. Der Assistent ändert weder PATH "
        "noch "
        "bestehende Build- oder Signierskripte; die konkrete Buildzeile stellen Sie danach ausdrücklich und "
        "bewusst auf den Wrapper um.</p>\n";
    out += "<h3>Azure-Konfiguration ohne öffentliche Zugangsdaten</h3>\n";
    out +=
        "<p>Beim Programmstart sucht Kelmora zuerst eine lesbare lokale Metadatendatei. Fehlt sie oder ist "
        "sie "
        "ungültig, bietet die Anwendung eine Abfrage für den regionalen Endpoint, den "
        "Code-Signing-Kontonamen und "
        "das Zertifikatsprofil an. Alternativ kann eine vorhandene <code>metadata.json</code> ausgewählt "
        "werden. "
        "Die bereinigte lokale Datei wird als "
        "<code>%LOCALAPPDATA%\\TervaneSoftware\\Kelmora\\Azure\\metadata.json</code> gespeichert.</p>\n";
    out +=
        "<p class=\"notice\">Kelmora fragt niemals nach Azure-Kennwort, Token, Client-Secret oder einmaligem "
        "Gerätecode. Ein Gerätecode von <code>az login --use-device-code</code> gehört ausschließlich auf "
        "die "
        "Microsoft-Anmeldeseite im Browser. Konkrete Azure-Kontonamen, Profilnamen und Endpoints werden "
        "nicht in "
        "eine veröffentlichungsfähige Webseite oder in Downloads übernommen.</p>\n";
    // One literal holds the whole numbered list. The menu path in the fifth item uses an entity
    // for its angle bracket because this text does not go through the escaping helper.
    out +=
        "<ol>\n"
        "<li>Im Azure-Portal Artifact-Signing-Konto, Identitätsprüfung und Zertifikatsprofil "
        "einrichten.</li>\n"
        "<li>Die Rolle „Artifact Signing Certificate Profile Signer“ für das verwendete Benutzerkonto "
        "zuweisen.</li>\n"
        "<li>Windows SignTool, .NET 8 Runtime und Artifact Signing Client Tools installieren.</li>\n"
        "<li>In einem eigenen Terminal <code>az login</code> ausführen.</li>\n"
        "<li>In Kelmora „Hilfe &gt; Azure-Konfiguration“ öffnen und die drei lokalen Kennungen "
        "speichern.</li>\n"
        "<li>Danach den Wrapper lokal bereitstellen und den eigenen Buildaufruf bewusst umstellen.</li>\n"
        "</ol>\n";
    // The literal is interrupted for mailto_link(), whose result is already HTML and is therefore
    // joined directly.
    out +=
        "<p>Bei der Anpassung eines konkreten Buildsystems kann der Anbieter unterstützen: " + mailto_link() +
        ".</p>\n";
    // The quoted message is a copy within this text and does not follow a change of the wording in
    // the app.
    out +=
        "<p>Fehlt der Wrapper, startet die App trotzdem. Gibt es zugleich keine Daten, zeigen Tabelle und "
        "Grafiken den Hinweis „Kein Wrapper verwendet; deshalb sind noch keine Signaturdaten "
        "vorhanden.“</p>\n";
    // A line feed between the links gives the browser white space between them; without it they
    // would follow each other directly.
    out += "<p class=\"buttons\">" + link(AZURE_QUICKSTART_URL, "Artifact Signing einrichten") + "\n" +
           link(AZURE_SETUP_URL, "SignTool-Integration") + "\n" + link(AZURE_ROLES_URL, "Azure-Rollen") +
           "\n" + link(AZURE_LOGIN_URL, "Azure-CLI-Anmeldung") + "\n" +
           link("azure-kosten.html", "Kostenbeispiel") + "</p>\n";
    out += "</section>";
    // Leaves before the English text, which would otherwise be added to the same string.
    return out;
  }

  // Reached for every language other than "de", with `out` still empty.
  out += "<section class=\"panel\">\n<h2>Using the app</h2>\n<ol>\n";
  // The same two folders as in the German text, in the same order: first where the raw logs are
  // read, then where the derived journal is written.
  out += "<li>The app reads raw logs from " + code(source_root) + " and writes the derived journal to " +
         code(workspace) + ".</li>\n";
  out +=
      "<li>Raw logs remain unchanged. Existing automatic and historical records are converted to the same "
      "field "
      "schema as local wrapper records whenever they are read. The Capture column tells direct wrapper "
      "records "
      "from compatible display conversions.</li>\n";
  out += "<li>Filter by month and program and click a heading to sort the table.</li>\n";
  out +=
      "<li>The statistics charts show each program in its own stable colour derived from its name, including "
      "programs with only one signature. There is no combined grey Other group.</li>\n";
  out +=
      "<li>The Azure costs tab estimates the additional diagnostic export cost for all current journal rows "
      "and "
      "shows its assumptions and official price links.</li>\n";
  // Counterpart of the German item on the update check; the limits stated here must agree with it
  // and with privacy_body().
  out +=
      "<li>At startup the application checks the published version at most once per calendar day. It sends "
      "only "
      "the random pseudonymous <code>installation_id</code> and the local version. The 90-day deadline "
      "starts "
      "only after a newer version has been retrieved successfully; a network, DNS, TLS, or server error "
      "alone "
      "never starts it.</li>\n";
  out += "</ol>\n</section>\n";

  out += "<section class=\"panel\">\n<h2>Local wrapper and setup support</h2>\n";
  out +=
      "<p>The wrapper runs SignTool, verifies the completed signature, calculates the final SHA-256, and "
      "writes "
      "an atomic local CSV record. This adds USD 0.00 in Azure journal costs because no Diagnostic Settings "
      "destination is used.</p>\n";
  // The contact link stands in the middle of the sentence, so the text after it has to begin with
  // a space.
  out +=
      "<p>The Windows application provides a Wrapper support assistant. It can place the wrapper files in "
      "the "
      "current user's LocalAppData folder but does not silently change PATH, build scripts, or existing "
      "signing "
      "commands. Contact " +
      mailto_link() + " for help adapting a build.</p>\n";
  out += "<h3>Private local Azure configuration</h3>\n";
  out +=
      "<p>When no readable metadata file is available, the application asks for the regional endpoint, "
      "code-signing account name, and certificate profile, or imports these fields from an existing JSON "
      "file. "
      "It stores only these identifiers in the current user's LocalAppData. Passwords, tokens, client "
      "secrets, "
      "and one-time Azure device codes are never requested or stored. Concrete Azure identifiers are "
      "excluded "
      "from the public-ready website and downloads.</p>\n";
  out +=
      "<p>Sign in separately with <code>az login</code>. A device code produced by "
      "<code>az login --use-device-code</code> must only be entered on Microsoft's browser sign-in "
      "page.</p>\n";
  out +=
      "<p>Without a wrapper the application still starts. If no data exists, its table and charts explain "
      "that "
      "no wrapper is in use and therefore no signature data is available.</p>\n";
  // The same four outside pages as in the German text with English labels; only the cost example
  // leads to a file of the English folder.
  out += "<p class=\"buttons\">" + link(AZURE_QUICKSTART_URL, "Artifact Signing quickstart") + "\n" +
         link(AZURE_SETUP_URL, "SignTool integration") + "\n" + link(AZURE_ROLES_URL, "Required roles") +
         "\n" + link(AZURE_LOGIN_URL, "Azure CLI sign-in") + "\n" + link("azure-costs.html", "Cost example") +
         "</p>\n";
  out += "</section>";
  return out;
}

// Collects the options in a table of rows and writes them in one loop, so a new option needs just
// one more row with both languages. The texts are kept here by hand and are not derived from the
// code that reads the command line.
std::string cli_body(std::string_view lang) {
  const bool de = lang == "de";
  // Filled by position: option, German, English. The last two have the same type, so swapped texts
  // would still compile and show up in the wrong language.
  struct Row {
    std::string option;  // finished HTML
    // A view does not own its text, so it must point at a literal or at a string that lives as
    // long as the rows. `option` is an owning string because code() returns a temporary.
    std::string_view de;
    std::string_view en;
  };
  const std::string version(VERSION);
  // Named variables on purpose: the rows keep only views of these sentences. Written directly into
  // the row, the joined string would be destroyed once the array is set up, and the loop would
  // read freed memory.
  const std::string version_de = "Zeigt Version " + version + ".";
  const std::string version_en = "Shows version " + version + ".";
  // The order here is the order of the table as it is first shown.
  const Row rows[] = {
      {code("--help") + ", " + code("-h"), "Zeigt die vollständige Hilfe.", "Shows the complete help."},
      {code("--version"), version_de, version_en},
      {code("--sync"), "Aktualisiert das CSV-Journal ohne GUI.", "Updates the CSV journal without the GUI."},
      {code("--build-site"), "Aktualisiert Journal und lokale Webseite.",
       "Updates the journal and local website."},
      {code("--open-site"), "Aktualisiert und öffnet die lokale Ergebnisseite.",
       "Updates and opens the local results page."},
      {code("--install-wrapper"),
       "Stellt Wrapper und Anleitung benutzerbezogen bereit; PATH und Buildskripte bleiben unverändert.",
       "Places the wrapper and instructions in the user profile without changing PATH or build scripts."},
      {code(de ? "--journal-root PFAD" : "--journal-root PATH"),
       "Wählt den Ausgabeordner für Journal und Webseite.",
       "Selects the output folder for journal and website."},
      {code(de ? "--source-root PFAD" : "--source-root PATH"),
       "Wählt den Ordner der zentralen Rohprotokolle.",
       "Selects the folder containing the central raw logs."},
  };
  std::string out = "<section class=\"panel\">\n<h2>";
  out += de ? "Kommandozeilenparameter" : "Command-line parameters";
  out += "</h2>\n<table class=\"sortable\">\n<thead><tr>";
  out += de ? "<th title=\"Name des Parameters und Sortierung\">Parameter</th>"
              "<th title=\"Wirkung des Parameters und Sortierung\">Wirkung</th>"
            : "<th title=\"Parameter name and sort action\">Parameter</th>"
              "<th title=\"Parameter effect and sort action\">Effect</th>";
  out += "</tr></thead>\n<tbody>\n";
  for (const Row& row : rows) {
    // The option already contains code tags and goes in unchanged, while the description is plain
    // text and is escaped here.
    out += "<tr><td>" + row.option + "</td><td>" + markup::escape(de ? row.de : row.en) + "</td></tr>\n";
  }
  out += "</tbody>\n</table>\n</section>";
  return out;
}

// Turns the raw bytes of the history into trimmed, non-empty lines for versions_body(). Bytes that
// are not valid UTF-8 raise EncodingError before any line is produced; empty input gives an empty
// list.
std::vector<std::string> version_lines(std::string_view bytes) {
  // substr() shortens itself to the bytes there are, so input shorter than the mark simply
  // compares unequal. The mark is removed first because it would otherwise be left in front of the
  // first line.
  if (bytes.substr(0, csv::BOM.size()) == csv::BOM) bytes.remove_prefix(csv::BOM.size());
  // The whole text is checked before it is split, so a caller gets either all lines or the
  // exception, not a part of the history.
  if (!text::is_valid_utf8(bytes)) {
    throw EncodingError("'utf-8' codec can't decode the version history: invalid UTF-8");
  }
  std::vector<std::string> lines;
  for (const std::string& line : text::split_lines(bytes)) {
    std::string trimmed = text::trim(line);
    // Blank lines separate entries in the source text but would become empty paragraphs on the
    // page. The text is moved only after the check, since a moved-from string says nothing
    // reliable about its contents.
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  return lines;
}

// Expects lines as version_lines() returns them and makes one paragraph of each, in the given
// order. An empty list still gives the panel with its heading.
std::string versions_body(std::string_view lang, const std::vector<std::string>& lines) {
  const bool de = lang == "de";
  std::string out = "<section class=\"panel\">\n<h2>";
  out += de ? "Versionshistorie" : "Version history";
  out += "</h2>\n";
  // The lines themselves are not translated, so the English page tells its readers why German text
  // follows.
  if (!de) out += "<p>The authoritative project history is maintained in German.</p>\n";
  for (const std::string& line : lines) {
    out += "<p>";
    // The history is data, not markup: a line that mentions a tag shows it as text.
    markup::append_escaped(out, line);
    out += "</p>\n";
  }
  out += "</section>";
  return out;
}

// Name, street and town come from the build settings and are escaped; the country is fixed text
// chosen by language. The closing sentence is the one page_document() also puts into the footer,
// so both change together.
std::string imprint_body(std::string_view lang) {
  const bool de = lang == "de";
  const PostalAddress address = provider_address();
  std::string out = "<section class=\"panel\">\n<h2>";
  out += de ? "Anbieter" : "Provider";
  out += "</h2>\n<p>";
  markup::append_escaped(out, build::PROVIDER_NAME);
  out += "<br>";
  markup::append_escaped(out, address.street);
  // The line break is written whether or not there is a town, so an address without a comma leaves
  // an empty line here.
  out += "<br>";
  markup::append_escaped(out, address.town);
  out += "<br>";
  out += de ? "Deutschland" : "Germany";
  out += "</p>\n<p>";
  out += de ? "E-Mail: " : "Email: ";
  out += mailto_link();
  out += "</p>\n<p>";
  // The sentence starts with a space, which HTML drops at the beginning of a paragraph.
  markup::append_escaped(out, legal_sentence(lang));
  out += "</p>\n</section>";
  return out;
}

// Made of literals alone, so there is nothing to escape. The statements describe what the
// application stores and sends; whoever changes that behaviour has to change both languages here.
std::string privacy_body(std::string_view lang) {
  // The heading is opened before the language is chosen, so each branch must begin with the
  // heading text and its closing tag.
  std::string out = "<section class=\"panel\">\n<h2>";
  if (lang == "de") {
    out += "Lokale Datenverarbeitung</h2>\n";
    out +=
        "<p>Die Anwendung liest und schreibt ausschließlich lokale CSV-, JSON- und HTML-Dateien im "
        "Signatur-Arbeitsordner. Sie sendet keine Journal-, Programm-, Pfad- oder Statistikdaten ins "
        "Internet und "
        "verwendet keine Cookies, keine Analyse, keine Werbung und kein Tracking.</p>\n";
    // Names exactly the two values the update check sends. An added parameter has to be listed
    // here, in the English branch and in both update items of help_body().
    out +=
        "<p>Als Installations-ID wird lokal eine zufällige UUID4 gespeichert und unter HKCU gespiegelt; sie "
        "wird "
        "nicht aus Hardware- oder Kontodaten abgeleitet. Die höchstens tägliche Update-Prüfung sendet nur "
        "diese "
        "pseudonyme <code>installation_id</code> und die lokale Versionsnummer als URL-Parameter an die "
        "öffentliche Kelmora-Webseite.</p>\n";
    // Describes the same 90 days as help_body(), together with what happens once they are over.
    out +=
        "<p>Nur ein erfolgreicher Abruf einer tatsächlich neueren Version startet eine lokale Frist von 90 "
        "Tagen. "
        "Bis zum Ende der Frist warnt die Anwendung und verweist auf die Downloadseite; danach verlangt sie "
        "das "
        "Update, bevor weitergearbeitet werden kann. Ein Netzwerk-, DNS-, TLS- oder Serverfehler allein "
        "startet "
        "keine Frist.</p>\n";
    out +=
        "<p>Die optionale Azure-Metadatendatei enthält nur den Endpoint, den Code-Signing-Kontonamen, das "
        "Zertifikatsprofil und eine Auswahl zulässiger lokaler Anmeldeverfahren. Kelmora speichert keine "
        "Kennwörter, Token, Client-Secrets oder Gerätecodes und übernimmt keine konkreten Azure-Kennungen in "
        "die "
        "veröffentlichungsfähige Webseite. Die Azure-Anmeldung und die Signierung selbst erfolgen getrennt "
        "über "
        "die Werkzeuge von Microsoft.</p>\n";
    // Rests on the cost page working from a built-in price with a date; a price fetched online
    // would make this paragraph wrong in both languages.
    out +=
        "<p>Die Azure-Kostenanzeige ist eine rein lokale Rechnung mit einem eingebauten, datierten "
        "Preiswert; "
        "ihre Anzeige kontaktiert weder Azure noch eine andere Onlinequelle. Die Journal-Anwendung startet "
        "nie "
        "selbst einen Signiervorgang.</p>\n";
  } else {
    // Follows the German branch paragraph by paragraph, five in each, which makes it easy to
    // compare the two after a change.
    out += "Local data processing</h2>\n";
    out +=
        "<p>The application reads and writes only local CSV, JSON, and HTML files in the signing work "
        "folder. It "
        "sends no journal, program, path, or statistics data to the internet and uses no cookies, analytics, "
        "advertising, or tracking.</p>\n";
    out +=
        "<p>A random UUID4 is stored locally as the installation ID and mirrored under HKCU; it is not "
        "derived "
        "from hardware or account data. The at-most-daily update check sends only this pseudonymous "
        "<code>installation_id</code> and the local version number as URL parameters to the public Kelmora "
        "website.</p>\n";
    out +=
        "<p>Only a successful retrieval of an actually newer version starts a local 90-day deadline. Until "
        "the "
        "deadline ends, the application warns and links to the download page; afterwards it requires the "
        "update "
        "before further work. A network, DNS, TLS, or server failure alone starts no deadline.</p>\n";
    out +=
        "<p>The optional Azure metadata file holds only the endpoint, the code-signing account name, the "
        "certificate profile, and a selection of allowed local authentication methods. Kelmora stores no "
        "passwords, tokens, client secrets, or device codes and copies no concrete Azure identifiers into "
        "the "
        "publishable website. Azure sign-in and the signing itself happen separately through Microsoft's "
        "tools.</p>\n";
    out +=
        "<p>The Azure cost display is a purely local calculation with a built-in, dated price value; showing "
        "it "
        "contacts neither Azure nor any other online source. The journal application never starts a signing "
        "operation.</p>\n";
  }
  // Shared by both branches, so neither may close the section itself.
  out += "</section>";
  return out;
}

}  // namespace kelmora::site
