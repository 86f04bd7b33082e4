#!/usr/bin/env python3
"""Writes the demo signing folder: signature-log.csv (automatic pipeline) and
manual-signature-log.csv (SignTool wrapper), June to mid-December 2026.

The output is deterministic; run it from anywhere:  python3 generate_demo_logs.py
"""
import csv
import hashlib
import io
import random
from datetime import datetime, timedelta, timezone
from pathlib import Path
from zoneinfo import ZoneInfo

HERE = Path(__file__).resolve().parent
BERLIN = ZoneInfo("Europe/Berlin")
rng = random.Random(20260601)

# (title as the pipeline writes it, artefact path, zip entry, weight)
PRODUCTS = [
    ("Kelmora", r"E:\codex\signing\dist\Kelmora-Setup.exe", "", 6),
    ("", r"E:\codex\signing\release\Tervane-Kelmora-Setup.exe", "", 2),
    ("PlotWise", r"D:\builds\plotwise_{v}\PlotWise-Setup.exe", "", 7),
    ("", r"D:\builds\plotwise_{v}\plotwise-cli.exe", "", 2),
    ("VELQUORMachine", r"E:\codex\VELQUORMachine\release\VELQUORMachine-Setup.exe", "", 5),
    ("", r"E:\codex\Stations\dist\TKR-Stations-Setup.msi", "", 5),
    ("", r"E:\webpages\tervane-software\stations\downloads\TKR-Stations-portable.zip", "TKR-Stations.exe", 2),
    ("Quillo", r"C:\ci\quillo\out\Quillo-portable.zip", "Quillo.exe", 3),
    ("Quillo", r"C:\ci\quillo\out\Quillo-portable.zip", "QuilloUpdater.exe", 1),
    ("", r"C:\ci\lumen\out\LumenBackup_Installer.msi", "", 3),
    ("PrÃ¼fstand Monitor", r"C:\ci\pruefstand\bin\PruefstandMonitor.exe", "", 2),
]
REASONS = ["release", "release", "release", "nightly", "hotfix", "NachtrÃ¤gliche Signatur nach Zertifikatswechsel"]


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest().upper()


def local_time(day, hour, minute, second):
    return datetime(2026, day.month, day.day, hour, minute, second, tzinfo=BERLIN)


def days(start, end):
    d = start
    while d <= end:
        yield d
        d += timedelta(days=1)


def pick_product():
    total = sum(p[3] for p in PRODUCTS)
    x = rng.uniform(0, total)
    for p in PRODUCTS:
        x -= p[3]
        if x <= 0:
            return p
    return PRODUCTS[-1]


def stamp(t, style):
    if style == "z":
        return t.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    if style == "fraction":
        return t.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S") + ".%07dZ" % rng.randrange(10**7)
    return t.isoformat(timespec="seconds")


def write_csv(path, header, rows, lineterminator):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator=lineterminator)
    writer.writerow(header)
    writer.writerows(rows)
    path.write_text(out.getvalue(), encoding="utf-8", newline="")


def automatic_log():
    header = ["Timestamp", "RunId", "Title", "ArtifactPath", "ZipEntry", "Reason", "BeforeStatus",
              "AfterStatus", "BeforeSha256", "AfterSha256", "DurationMs"]
    rows = []
    run = 4100
    for day in days(datetime(2026, 6, 1), datetime(2026, 12, 15)):
        if day.weekday() >= 5 and rng.random() < 0.8:
            continue
        for _ in range(rng.choice([0, 1, 1, 2, 2, 3])):
            run += 1
            title, path, zip_entry, _weight = pick_product()
            path = path.replace("{v}", rng.choice(["2.0", "2.1", "2.2"]))
            t = local_time(day, rng.randrange(7, 21), rng.randrange(60), rng.randrange(60))
            historical = day < datetime(2026, 7, 20) and rng.random() < 0.55
            reason = "historical-backfill" if historical else rng.choice(REASONS)
            style = rng.choice(["z", "z", "offset", "offset", "fraction"])
            after = "Valid" if rng.random() > 0.03 else "HashMismatch"
            before = "NotSigned"
            rows.append([stamp(t, style), "run-%d" % run, title, path, zip_entry, reason, before, after,
                         sha(path + "before" + str(run)), "" if historical and rng.random() < 0.2 else
                         sha(path + str(run)), str(rng.randrange(900, 9000))])
            # Some runs sign every entry of the archive.
            if zip_entry == "Quillo.exe" and rng.random() < 0.5:
                rows.append([stamp(t + timedelta(seconds=4), "z"), "run-%d" % run, title, path,
                             "QuilloUpdater.exe", reason, before, after, sha(path + "u" + str(run)),
                             sha(path + "U" + str(run)), str(rng.randrange(900, 9000))])
    return header, rows


def manual_log(auto_rows):
    header = ["RecordId", "TimestampLocal", "TimestampUTC", "Month", "Program", "ArtifactName", "ArtifactPath",
              "CaptureMode", "Source", "Status", "OperationId", "Signer", "FileSha256", "Notes",
              "OriginalRunId", "RecordQuality"]
    rows = []
    signer = "CN=Tervane Software GmbH, O=Tervane Software GmbH, L=Berlin, C=DE"
    programs = [
        ("Kelmora", r"E:\codex\signaturen\dist\Kelmora-Setup.exe"),
        ("PlotWise", r"D:\builds\plotwise_2.2\PlotWise-Setup.exe"),
        ("", r"E:\codex\Stations\dist\TKR-Stations-Setup.msi"),
        ("VELQUOR Machine", r"E:\codex\VELQUORMachine\release\VELQUORMachine-Setup.exe"),
        ("", r"E:\codex\signing\reports\2026-08-02\work\TKR_Stations_downloads_17\TKR-Setup.exe"),
        ("", r"E:\codex\signing\reports\2026-09-14\work\plotwise_downloads_3\PlotWise-Setup.exe"),
        ("", r"C:\ci\lumen\out\LumenBackup_Installer.msi"),
    ]
    op = 700
    for day in days(datetime(2026, 8, 2), datetime(2026, 12, 15)):
        if day.weekday() >= 5 or rng.random() < 0.6:
            continue
        op += 1
        program, path = rng.choice(programs)
        t = local_time(day, rng.randrange(8, 19), rng.randrange(60), rng.randrange(60))
        own_id = rng.random() < 0.4
        record_id = hashlib.sha256(("manual-demo-%d" % op).encode()).hexdigest()[:24] if own_id else ""
        utc = t.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ") if rng.random() < 0.7 else ""
        local = t.isoformat(timespec="seconds")
        rows.append([record_id, local, utc, t.strftime("%Y-%m"), program, "", path, "", "",
                     rng.choice(["Valid", "Valid", "Valid", "Signed"]), "op-%d" % op, signer,
                     sha(path + str(op)), rng.choice(["", "", "Release-Kandidat", "Kundenbuild fÃ¼r Hamburg"]),
                     "", ""])
    # A wrapper entry written with a stale month column and a capture mode of its own.
    rows.append(["", "2026-10-30T16:45:10+01:00", "", "2026-09", "Quillo", "Quillo.exe",
                 r"C:\ci\quillo\out\Quillo.exe", "Lokaler Wrapper (Testlauf)", "Manuelle Signierung", "Valid",
                 "op-test-1", signer, sha("quillo-test"), "Probelauf mit neuem Zertifikat", "", ""])
    # The wrapper re-signed one file the pipeline had signed: same identity, the manual entry wins.
    t_text, run_id, _title, path, zip_entry = auto_rows[-5][:5]
    ts = datetime.fromisoformat(t_text.replace("Z", "+00:00")[:19] + t_text.replace("Z", "+00:00")[-6:])
    local_text = ts.astimezone(BERLIN).isoformat(timespec="seconds")
    ident = hashlib.sha256("\x1f".join(["auto", local_text, path, zip_entry, run_id]).encode()).hexdigest()[:24]
    rows.append([ident, local_text, "", "", "", "", path, "Lokaler Wrapper", "Zentrale Signierung", "Valid",
                 "op-resign-1", signer, sha(path + "resigned"), "Erneut signiert nach Timestamp-Fehler", run_id, ""])
    return header, rows


def main():
    auto_header, auto_rows = automatic_log()
    manual_header, manual_rows = manual_log(auto_rows)
    write_csv(HERE / "signature-log.csv", auto_header, auto_rows, "\r\n")
    write_csv(HERE / "manual-signature-log.csv", manual_header, manual_rows, "\n")
    print("%d automatic rows, %d manual rows" % (len(auto_rows), len(manual_rows)))


if __name__ == "__main__":
    main()
