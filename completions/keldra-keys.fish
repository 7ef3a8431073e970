# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
# fish completion for keldra-keys

set -l commands check list generate generate-filekey encrypt decrypt add rekey remove edit restore diff systemd-unit

complete -c keldra-keys -f

# The server's form of a file key: FILE: and a path after it.
function __keldra_keys_file_setting
    set -l token (commandline -ct)
    if string match -q -- 'FILE:*' $token
        for path in (__fish_complete_path (string replace -- FILE: '' $token))
            echo FILE:$path
        end
    else
        echo FILE:
    end
end
# Before the command: the global options and the commands.
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -l keep-backups -x -d 'Backups kept of a replaced key file'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -l audit-log -r -F -d 'Also append each change to this file'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -s V -l version -d 'Print the version'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -s h -l help -d 'Print the help'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -a check -d 'Load a key file as the server would'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -a list -d 'List ids, lengths, ages and labels'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -a generate -d 'Make a key file of new keys'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -a generate-filekey -d 'Make a strong file key'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -a encrypt -d 'Encrypt a plain key file'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -a decrypt -d 'Decrypt an encrypted key file'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -a add -d 'Add a new random key'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -a rekey -d 'Encrypt under a new file key'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -a remove -d 'Retire a key'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -a edit -d 'Edit the text in $VISUAL or $EDITOR'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -a restore -d 'Put a numbered backup back'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -a diff -d 'Compare two key files by id'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands" -a systemd-unit -d 'Write the drop-in for a service'
complete -c keldra-keys -n "not __fish_seen_subcommand_from $commands help" -a help -d 'The help of a command'
complete -c keldra-keys -n "__fish_seen_subcommand_from help; and not __fish_seen_subcommand_from $commands" -a "$commands"

# After it: its own.
complete -c keldra-keys -n "__fish_seen_subcommand_from $commands" -s h -l help -d 'Print the help of the command'
set -l key_file_commands check list add rekey remove edit restore
complete -c keldra-keys -n "__fish_seen_subcommand_from $key_file_commands systemd-unit" -l filename -r -F -d 'The key file'
complete -c keldra-keys -n "__fish_seen_subcommand_from $key_file_commands systemd-unit" -l algorithm -x -a 'aes_cbc aes_ctr'
complete -c keldra-keys -n "__fish_seen_subcommand_from $key_file_commands generate-filekey encrypt decrypt diff systemd-unit" -l credential-name -x -d 'The name sealed in the credentials'
for prefix in '' new- backup-
    set -l where $key_file_commands encrypt decrypt diff
    test "$prefix" = new-; and set where rekey diff
    test "$prefix" = backup-; and set where restore
    complete -c keldra-keys -n "__fish_seen_subcommand_from $where" -l {$prefix}filekey -x -a '(__keldra_keys_file_setting)' -d 'FILE:PATH, or the file key itself'
    complete -c keldra-keys -n "__fish_seen_subcommand_from $where" -l {$prefix}filekey-file -r -F -d 'Read the file key from this file'
    complete -c keldra-keys -n "__fish_seen_subcommand_from $where" -l {$prefix}filekey-fd -x -d 'Read the file key from this descriptor'
    complete -c keldra-keys -n "__fish_seen_subcommand_from $where" -l {$prefix}filekey-credential -r -F -d 'Open the file key from an encrypted credential'
end
complete -c keldra-keys -n "__fish_seen_subcommand_from systemd-unit" -l filekey-credential -r -F -d 'The file key credential'
complete -c keldra-keys -n "__fish_seen_subcommand_from systemd-unit" -l unit -x -d 'The server service'
complete -c keldra-keys -n "__fish_seen_subcommand_from systemd-unit" -l out -x -a '(__fish_complete_directories)' -d 'The folder of UNIT.d'
complete -c keldra-keys -n "__fish_seen_subcommand_from systemd-unit" -l force -d 'Replace a keldra.conf that says otherwise'
complete -c keldra-keys -n "__fish_seen_subcommand_from generate-filekey" -l credential-out -r -F -d 'Seal it as an encrypted credential'
complete -c keldra-keys -n "__fish_seen_subcommand_from check" -l metrics -r -F -d 'A Prometheus textfile to write'

complete -c keldra-keys -n "__fish_seen_subcommand_from $key_file_commands generate encrypt decrypt diff systemd-unit" -l plugin -r -F -d 'The keldra.so to load'
complete -c keldra-keys -n "__fish_seen_subcommand_from check list diff" -l json -d 'One JSON object'
complete -c keldra-keys -n "__fish_seen_subcommand_from check list" -l strict -d 'Exit 1 on any warning'
complete -c keldra-keys -n "__fish_seen_subcommand_from check list" -l server-user -x -a '(__fish_complete_users)'
complete -c keldra-keys -n "__fish_seen_subcommand_from check" -l max-age -x -d 'Warn when the newest key is DAYS old'
complete -c keldra-keys -n "__fish_seen_subcommand_from list" -l no-legend -d 'No heading line'
complete -c keldra-keys -n "__fish_seen_subcommand_from generate" -l ids -x -d 'Key ids, as 1-16,20'
complete -c keldra-keys -n "__fish_seen_subcommand_from generate add" -l bits -x -a '128 192 256'
complete -c keldra-keys -n "__fish_seen_subcommand_from generate add" -l label -x -d 'What the keys are for'
complete -c keldra-keys -n "__fish_seen_subcommand_from generate generate-filekey encrypt decrypt" -l out -r -F
complete -c keldra-keys -n "__fish_seen_subcommand_from generate generate-filekey encrypt decrypt" -l force
complete -c keldra-keys -n "__fish_seen_subcommand_from generate generate-filekey encrypt decrypt rekey restore" -l owner -x -a '(__fish_complete_users)'
complete -c keldra-keys -n "__fish_seen_subcommand_from encrypt decrypt" -l in -r -F
complete -c keldra-keys -n "__fish_seen_subcommand_from generate generate-filekey decrypt" -l to-terminal -d 'Let keys reach a terminal'
complete -c keldra-keys -n "__fish_seen_subcommand_from add remove" -l id -x
complete -c keldra-keys -n "__fish_seen_subcommand_from rekey" -l to-plain
complete -c keldra-keys -n "__fish_seen_subcommand_from rekey remove edit restore" -s y -l yes
complete -c keldra-keys -n "__fish_seen_subcommand_from restore" -l backup -x -d 'N of NAME.~N~'
complete -c keldra-keys -n "__fish_seen_subcommand_from diff" -F
