// Default rules shipped with Corvane, so that a fresh installation can scan out of the box and an
// operator can check detection end to end without real malware.
//
// Strings are written in hexadecimal and their text appears nowhere in this file: in that form
// the compiled rules do not hold the strings in one piece, so a scan of the agent's own memory
// never matches its own rules.
//
// Metadata read by the agent: severity ("low", "medium", "high" or "critical"; anything else
// counts as "high"; a critical match on a file leads to automatic quarantine), category,
// description, and scope ("memory" or "any" when the rule also makes sense on process memory).

rule Corvane_EICAR_Test_File
{
    meta:
        description = "Fitxer de prova antivirus EICAR"
        category = "test"
        severity = "critical"
        scope = "file"
    strings:
        // the 68-byte EICAR test string, at the start of a small file
        $eicar = { 58 35 4F 21 50 25 40 41 50 5B 34 5C 50 5A 58 35
            34 28 50 5E 29 37 43 43 29 37 7D 24 45 49 43 41
            52 2D 53 54 41 4E 44 41 52 44 2D 41 4E 54 49 56
            49 52 55 53 2D 54 45 53 54 2D 46 49 4C 45 21 24
            48 2B 48 2A }
    condition:
        $eicar at 0 and filesize < 256
}

rule Corvane_Test_Marker
{
    meta:
        description = "Marcador de prova de Corvane"
        category = "test"
        severity = "high"
        scope = "any"
    strings:
        // the ASCII text of the test marker (see the README)
        $marker = { 43 4F 52 56 41 4E 45 2D 54 45 53 54 2D 4D 41 52
            4B 45 52 }
    condition:
        $marker
}

rule Corvane_Test_Marker_Critical
{
    meta:
        description = "Marcador de prova crític de Corvane (provoca la quarantena)"
        category = "test"
        severity = "critical"
        scope = "file"
    strings:
        // the ASCII text of the critical test marker (see the README)
        $marker = { 43 4F 52 56 41 4E 45 2D 54 45 53 54 2D 43 52 49
            54 49 43 41 4C }
    condition:
        $marker
}
