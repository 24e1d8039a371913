<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
<context>
    <name>Launcher</name>
    <message>
        <source>%1: only local folders can be converted</source>
        <translation>%1: 로컬 폴더만 변환할 수 있습니다</translation>
    </message>
    <message>
        <source>%1: not a well-formed file URI</source>
        <translation>%1: 올바른 형식의 file URI가 아닙니다</translation>
    </message>
    <message>
        <source>%1: no such folder</source>
        <translation>%1: 그런 폴더가 없습니다</translation>
    </message>
    <message>
        <source>%1: not a folder; the tool converts whole folders, so give the folder itself</source>
        <translation>%1: 폴더가 아닙니다. 이 도구는 폴더를 통째로 변환하므로 폴더 자체를 지정하십시오</translation>
    </message>
    <message>
        <source>an empty FOLDER name</source>
        <translation>FOLDER 이름이 비어 있습니다</translation>
    </message>
    <message>
        <source>%1: cannot be read: %2</source>
        <translation>%1: 읽을 수 없습니다: %2</translation>
    </message>
    <message>
        <source>%1: cannot enter the folder: %2</source>
        <translation>%1: 폴더에 들어갈 수 없습니다: %2</translation>
    </message>
    <message>
        <source>cannot enter a folder: %1</source>
        <translation>폴더에 들어갈 수 없습니다: %1</translation>
    </message>
    <message>
        <source>cannot start %1: %2</source>
        <translation>%1을(를) 실행할 수 없습니다: %2</translation>
    </message>
    <message>
        <source>cannot start the tool: %1</source>
        <translation>도구를 실행할 수 없습니다: %1</translation>
    </message>
    <message>
        <source>unknown option %1 (a folder whose name starts with &apos;-&apos; goes after --)</source>
        <translation>알 수 없는 옵션 %1 (이름이 &apos;-&apos;로 시작하는 폴더는 -- 뒤에 쓰십시오)</translation>
    </message>
    <message>
        <source>--check changes nothing, --undo changes files back: give one of them</source>
        <translation>--check는 아무것도 바꾸지 않고 --undo는 파일을 되돌립니다: 둘 중 하나만 지정하십시오</translation>
    </message>
    <message>
        <source>cannot tell where this command is installed (is /proc mounted?)</source>
        <translation>이 명령이 설치된 위치를 알 수 없습니다 (/proc이 마운트되어 있습니까?)</translation>
    </message>
    <message>
        <source>the tool is not installed beside this command (%1): %2</source>
        <translation>이 명령과 같은 곳에 도구가 설치되어 있지 않습니다 (%1): %2</translation>
    </message>
    <message>
        <source>%1: no conversion on record to undo</source>
        <translation>%1: 되돌릴 변환 기록이 없습니다</translation>
    </message>
    <message>
        <source>%1: %2 of %3 conversions on record undone</source>
        <translation>%1: 기록된 변환 %3개 가운데 %2개를 되돌렸습니다</translation>
    </message>
    <message>
        <source>%1: %2 of %3 files</source>
        <translation>%1: 파일 %3개 가운데 %2개</translation>
    </message>
    <message>
        <source>%1: nothing undone</source>
        <translation>%1: 되돌린 것이 없습니다</translation>
    </message>
    <message>
        <source>License MIT: &lt;https://opensource.org/licenses/MIT&gt;.
This is free software: you are free to change and redistribute it.
There is NO WARRANTY, to the extent permitted by law.
</source>
        <translation>사용 허가: MIT &lt;https://opensource.org/licenses/MIT&gt;.
이 프로그램은 자유 소프트웨어입니다: 고쳐서 다시 배포해도 됩니다.
법이 허용하는 한, 어떤 보증도 없습니다.
</translation>
    </message>
    <message>
        <source>write error</source>
        <translation>쓰기 오류</translation>
    </message>
    <message>
        <source>--recursive goes with --no-window, --check or --undo: the window converts one folder at a time</source>
        <translation>--recursive는 --no-window, --check, --undo 가운데 하나와 함께 씁니다: 창은 한 번에 한 폴더를 변환합니다</translation>
    </message>
    <message>
        <source>no folder given: select the folders to convert, or name them after the command (see --help)</source>
        <translation>폴더를 지정하지 않았습니다: 변환할 폴더를 선택하거나 명령 뒤에 이름을 쓰십시오 (--help 참고)</translation>
    </message>
    <message>
        <source>--quiet says less, --verbose says more: give one of them</source>
        <translation>--quiet은 덜, --verbose는 더 알립니다: 둘 중 하나만 주십시오</translation>
    </message>
    <message>
        <source>--quiet goes with --no-window or --undo: it keeps their summary lines off stdout</source>
        <translation>--quiet은 --no-window나 --undo와 함께 씁니다: 폴더마다 나오는 요약 줄을 stdout에 쓰지 않습니다</translation>
    </message>
    <message>
        <source>--verbose goes with --no-window: it names each file converted</source>
        <translation>--verbose는 --no-window와 함께 씁니다: 변환한 파일의 이름을 하나하나 알립니다</translation>
    </message>
    <message>
        <source>Usage: transparency-in-folder [-r] [-q | -v] [--no-window | --check | --undo] [--] FOLDER...
Converts every 8-bit BMP file in each FOLDER in place, one folder after another: the
colour of each picture&apos;s top-left pixel moves to palette index 0. Subfolders are not
entered unless -r is given. Every conversion is kept on record, so that a run cut short
is finished by the next and a conversion can be turned back.

      --no-window  convert with no window and no display, for scripts and build
                   pipelines; progress on stderr where it is a terminal, and a line
                   for each folder on stdout: how many files were converted, already
                   at index 0, left (not an 8-bit bitmap) and failed
      --check      change nothing; list the files a conversion would change, and exit
                   with 1 if there are any, 0 if there are none
      --undo       turn back every file whose latest conversion is on record and which
                   is still exactly as that conversion left it; others are left and named
  -r, --recursive  with one of the three above: every folder below each FOLDER too, each
                   on its own; links to folders and other file systems are not entered
  -q, --quiet      with --no-window or --undo: nothing on stdout, only the failures on
                   stderr
  -v, --verbose    with --no-window: each file converted on stdout, before its folder&apos;s
                   line
  -h, --help       show this help and exit
      --version    show the version and exit
      --           end the options, for a FOLDER whose name starts with &apos;-&apos;

Every FOLDER must be an existing local folder, given as a path or as a file:// URI;
if one is not, nothing is converted.
Exit status: 0 when every folder was converted; 1 when some files could not be
converted and were left as they were; 2 when nothing was converted because a FOLDER
was refused or the tool could not start. Stopped by a signal, the command ends by it.
</source>
        <translation>사용법: transparency-in-folder [-r] [-q | -v] [--no-window | --check | --undo] [--] FOLDER...
각 FOLDER 안의 8비트 BMP 파일을 모두 제자리에서 변환합니다. 폴더는 하나씩 차례로
처리하고, 각 그림의 왼쪽 위 픽셀 색을 팔레트 인덱스 0으로 옮깁니다. -r을 주지 않으면
하위 폴더에는 들어가지 않습니다. 모든 변환은 기록에 남으므로, 중간에 끊긴 실행은 다음
실행이 마무리하고 변환을 되돌릴 수도 있습니다.

      --no-window  창도 디스플레이도 없이 변환합니다 (스크립트와 빌드 파이프라인용).
                   stderr가 터미널이면 진행 상황을 그곳에 보여 주고, 폴더마다 한 줄을
                   stdout에 씁니다: 변환한 파일, 이미 인덱스 0인 파일, 그대로 둔 파일
                   (8비트 비트맵 아님), 실패한 파일의 수
      --check      아무것도 바꾸지 않습니다. 변환하면 바뀔 파일을 나열하고, 그런
                   파일이 있으면 1, 없으면 0으로 끝납니다
      --undo       가장 최근의 변환이 기록에 있고 그 변환이 남긴 그대로인 파일을
                   모두 되돌립니다. 나머지는 그대로 두고 이름을 알립니다
  -r, --recursive  위의 셋 가운데 하나와 함께: 각 FOLDER 아래의 모든 폴더도 각각 따로
                   처리합니다. 폴더로 가는 링크와 다른 파일 시스템에는 들어가지 않습니다
  -q, --quiet      --no-window나 --undo와 함께: stdout에는 아무것도 쓰지 않고, 실패만
                   stderr에 알립니다
  -v, --verbose    --no-window와 함께: 변환한 파일마다 이름을 stdout에 쓰고, 그 뒤에
                   폴더의 줄을 씁니다
  -h, --help       이 도움말을 보여 주고 끝납니다
      --version    버전을 보여 주고 끝납니다
      --           옵션의 끝입니다 (이름이 &apos;-&apos;로 시작하는 FOLDER를 쓸 때)

모든 FOLDER는 존재하는 로컬 폴더여야 하며, 경로나 file:// URI로 지정합니다.
하나라도 그렇지 않으면 아무것도 변환하지 않습니다.
종료 상태: 모든 폴더를 변환했으면 0, 일부 파일을 변환하지 못해 원래대로 두었으면
1, FOLDER가 거부되었거나 도구를 시작할 수 없어 아무것도 변환하지 않았으면 2입니다.
시그널로 멈추면 명령도 그 시그널로 끝납니다.
</translation>
    </message>
    <message>
        <source>%1: %2 converted, %3 already at index 0, %4 left (not an 8-bit bitmap), %5 failed</source>
        <translation>%1: 변환 %2개, 이미 인덱스 0 %3개, 그대로 둠(8비트 비트맵 아님) %4개, 실패 %5개</translation>
    </message>
</context>
<context>
    <name>Outcome</name>
    <message>
        <source>converted</source>
        <translation>변환했습니다</translation>
    </message>
    <message>
        <source>already has its transparent colour at index 0</source>
        <translation>투명색이 이미 인덱스 0에 있습니다</translation>
    </message>
    <message>
        <source>not an 8-bit uncompressed bitmap</source>
        <translation>8비트 비압축 비트맵이 아닙니다</translation>
    </message>
    <message>
        <source>could not be read%1; left as it was</source>
        <translation>읽을 수 없었습니다%1. 원래대로 두었습니다</translation>
    </message>
    <message>
        <source>could not be opened for writing%1; left as it was</source>
        <translation>쓰기용으로 열 수 없었습니다%1. 원래대로 두었습니다</translation>
    </message>
    <message>
        <source>is open in another program; left as it was</source>
        <translation>다른 프로그램이 열어 두고 있습니다. 원래대로 두었습니다</translation>
    </message>
    <message>
        <source>is a symbolic link that another user may have put in this folder, which anyone may write to; not followed</source>
        <translation>누구나 쓸 수 있는 이 폴더에 다른 사용자가 넣어 두었을 수도 있는 심볼릭 링크입니다. 따라가지 않았습니다</translation>
    </message>
    <message>
        <source>too little free space on its disk to rewrite it%1; left as it was</source>
        <translation>디스크에 다시 쓸 만큼의 여유 공간이 없습니다%1. 원래대로 두었습니다</translation>
    </message>
    <message>
        <source>no room could be held on its disk for putting it back should the disk fill up%1; left as it was</source>
        <translation>디스크가 가득 차는 경우에 대비해 되돌려 놓을 공간을 디스크에 확보할 수 없었습니다%1. 원래대로 두었습니다</translation>
    </message>
    <message>
        <source>the record that lets a cut-short rewrite be repaired could not be written%1; left as it was</source>
        <translation>중간에 끊긴 다시 쓰기를 복구하는 데 필요한 기록을 쓸 수 없었습니다%1. 원래대로 두었습니다</translation>
    </message>
    <message>
        <source>was changed by another program meanwhile; left as that program made it</source>
        <translation>그사이 다른 프로그램이 바꾸었습니다. 그 프로그램이 바꾼 대로 두었습니다</translation>
    </message>
    <message>
        <source>was in the folder&apos;s listing but gone by its turn; nothing to convert</source>
        <translation>폴더 목록에는 있었지만 차례가 왔을 때는 없었습니다. 변환할 것이 없습니다</translation>
    </message>
    <message>
        <source>another file was put in its place while it was converted; that file was left as it is</source>
        <translation>변환하는 동안 다른 파일이 그 자리에 놓였습니다. 그 파일은 그대로 두었습니다</translation>
    </message>
    <message>
        <source>a read or write failed%1; put back as it was</source>
        <translation>읽기나 쓰기에 실패했습니다%1. 원래대로 되돌려 놓았습니다</translation>
    </message>
    <message>
        <source>the disk did not take the new contents%1; put back as it was</source>
        <translation>디스크가 새 내용을 받아들이지 않았습니다%1. 원래대로 되돌려 놓았습니다</translation>
    </message>
    <message>
        <source>a write failed%1 and the disk refused part of putting it back: up to %2 bytes are still converted; the next run in this folder puts them back once the disk takes writes</source>
        <translation>쓰기에 실패했습니다%1. 디스크가 되돌려 놓기도 일부 거부해서 최대 %2바이트가 아직 변환된 상태입니다. 디스크가 다시 쓰기를 받아들이면 이 폴더의 다음 실행이 되돌려 놓습니다</translation>
    </message>
    <message>
        <source>its rewrite was cut short, and another program has written it since; left as it is</source>
        <translation>다시 쓰기가 중간에 끊긴 뒤 다른 프로그램이 이 파일에 썼습니다. 그대로 두었습니다</translation>
    </message>
    <message>
        <source>its rewrite was cut short, and the disk refused the rest%1: up to %2 bytes are left as they were; the next run in this folder tries again</source>
        <translation>다시 쓰기가 중간에 끊겼고 디스크가 나머지를 거부했습니다%1: 최대 %2바이트가 원래대로 남아 있습니다. 이 폴더의 다음 실행이 다시 시도합니다</translation>
    </message>
    <message>
        <source>undone</source>
        <translation>되돌렸습니다</translation>
    </message>
    <message>
        <source>has changed since it was converted; left as it is</source>
        <translation>변환한 뒤에 바뀌었습니다. 그대로 두었습니다</translation>
    </message>
    <message>
        <source>is no longer in the folder under this name; nothing undone</source>
        <translation>이 이름으로는 더 이상 폴더에 없습니다. 되돌린 것이 없습니다</translation>
    </message>
    <message>
        <source>unknown outcome</source>
        <translation>알 수 없는 결과</translation>
    </message>
    <message>
        <source>the record of its conversions could not be read%1; nothing undone</source>
        <translation>변환 기록을 읽을 수 없었습니다%1. 되돌린 것이 없습니다</translation>
    </message>
    <message>
        <source>the record of its rewrites, %1, is damaged, so it cannot be told which files a rewrite cut short may have left half done; nothing in this folder was changed, and the record was left as it is</source>
        <translation>다시 쓰기 기록(%1)이 손상되어, 중간에 끊긴 다시 쓰기가 어느 파일을 반쯤 쓴 채로 남겼는지 알 수 없습니다. 이 폴더에서는 아무것도 바꾸지 않았고 기록도 그대로 두었습니다</translation>
    </message>
    <message>
        <source>%1, where the record of its rewrites belongs, is not a regular file of yours; nothing in this folder was changed</source>
        <translation>다시 쓰기 기록이 있어야 할 %1이(가) 본인 소유의 일반 파일이 아닙니다. 이 폴더에서는 아무것도 바꾸지 않았습니다</translation>
    </message>
    <message>
        <source>the record of the folder %1 holds rewrites cut short, and this folder may be that one moved or a copy of it; nothing in this folder was changed (run the tool in %1 to finish them)</source>
        <translation>폴더 %1의 기록에 중간에 끊긴 다시 쓰기가 남아 있고, 이 폴더는 그 폴더를 옮긴 것이거나 그 복사본일 수 있습니다. 이 폴더에서는 아무것도 바꾸지 않았습니다 (마무리하려면 %1에서 도구를 실행하십시오)</translation>
    </message>
    <message>
        <source>%1, where the tool keeps its records, belongs to another user; nothing was converted (run the tool as that user, or set XDG_STATE_HOME to a folder of your own)</source>
        <translation>도구가 기록을 보관하는 %1이(가) 다른 사용자 소유입니다. 아무것도 변환하지 않았습니다 (그 사용자로 도구를 실행하거나 XDG_STATE_HOME을 본인 소유의 폴더로 설정하십시오)</translation>
    </message>
    <message>
        <source>%1, where the tool keeps its records, is a symbolic link or no folder, or other users may write to it; nothing was converted</source>
        <translation>도구가 기록을 보관하는 %1이(가) 심볼릭 링크이거나 폴더가 아니거나, 다른 사용자가 쓸 수 있는 곳입니다. 아무것도 변환하지 않았습니다</translation>
    </message>
    <message>
        <source>left as it was, with the rest of its folder</source>
        <translation>폴더의 나머지 파일과 함께 원래대로 두었습니다</translation>
    </message>
</context>
<context>
    <name>Program</name>
    <message>
        <source>too few file descriptors are free: %1 of the %2 that may be open (ulimit -n), and the window and the conversion need %3</source>
        <translation>남은 파일 디스크립터가 너무 적습니다: 열 수 있는 %2개(ulimit -n) 가운데 %1개가 남았지만, 창과 변환에는 %3개가 필요합니다</translation>
    </message>
    <message>
        <source>Qt could not start a thread (%1); stopped.</source>
        <translation>Qt가 스레드를 시작하지 못했습니다 (%1). 멈추었습니다.</translation>
    </message>
    <message>
        <source>no thread can be started (%1)</source>
        <translation>스레드를 시작할 수 없습니다 (%1)</translation>
    </message>
    <message>
        <source>no arguments are taken: this program converts the folder it is started in</source>
        <translation>인자를 받지 않습니다: 이 프로그램은 자신이 실행된 폴더를 변환합니다</translation>
    </message>
    <message>
        <source>to convert named folders, run: transparency-in-folder FOLDER...</source>
        <translation>지정한 폴더를 변환하려면 다음을 실행하십시오: transparency-in-folder FOLDER...</translation>
    </message>
    <message>
        <source>%1; nothing was converted.</source>
        <translation>%1. 아무것도 변환하지 않았습니다.</translation>
    </message>
    <message>
        <source>the Qt platform &apos;%1&apos; shows no window, and its boxes would wait for nobody; nothing was converted (transparency-in-folder --no-window FOLDER converts without a window).</source>
        <translation>Qt 플랫폼 &apos;%1&apos;은(는) 창을 보여 주지 않으므로 대화 상자가 아무도 보지 않는 채로 기다리게 됩니다. 아무것도 변환하지 않았습니다 (창 없이 변환하려면 transparency-in-folder --no-window FOLDER).</translation>
    </message>
    <message>
        <source>no display to show the progress window on (neither an X server on DISPLAY nor a Wayland compositor on WAYLAND_DISPLAY answers); nothing was converted (transparency-in-folder --no-window FOLDER converts without a window).</source>
        <translation>진행 창을 보여 줄 디스플레이가 없습니다 (DISPLAY의 X 서버도, WAYLAND_DISPLAY의 Wayland 컴포지터도 응답하지 않습니다). 아무것도 변환하지 않았습니다 (창 없이 변환하려면 transparency-in-folder --no-window FOLDER).</translation>
    </message>
    <message>
        <source>Qt cannot start its Wayland platform for the compositor that answers (is qt6-wayland installed?); nothing was converted.</source>
        <translation>응답하는 컴포지터에 쓸 Qt의 Wayland 플랫폼을 시작할 수 없습니다 (qt6-wayland가 설치되어 있습니까?). 아무것도 변환하지 않았습니다.</translation>
    </message>
    <message>
        <source>the progress window could not be shown; nothing was converted.</source>
        <translation>진행 창을 보여 줄 수 없었습니다. 아무것도 변환하지 않았습니다.</translation>
    </message>
    <message>
        <source>1 file could not be converted:</source>
        <translation>파일 1개를 변환하지 못했습니다:</translation>
    </message>
    <message>
        <source>%1 files could not be converted:</source>
        <translation>파일 %1개를 변환하지 못했습니다:</translation>
    </message>
    <message>
        <source>… and %1 more (see the details).</source>
        <translation>… 외 %1개 (자세한 내용을 보십시오).</translation>
    </message>
    <message>
        <source>Qt cannot start the platform &quot;%1&quot; (QT_QPA_PLATFORM): its plugin is not installed or finds no display; nothing was converted.</source>
        <translation>Qt가 플랫폼 &quot;%1&quot;(QT_QPA_PLATFORM)을(를) 시작할 수 없습니다: 플러그인이 설치되어 있지 않거나 디스플레이를 찾지 못합니다. 아무것도 변환하지 않았습니다.</translation>
    </message>
</context>
<context>
    <name>Refusal</name>
    <message>
        <source>Nothing was converted.</source>
        <translation>아무것도 변환하지 않았습니다.</translation>
    </message>
</context>
<context>
    <name>Window</name>
    <message>
        <source>Progress</source>
        <translation>진행률</translation>
    </message>
</context>
</TS>
