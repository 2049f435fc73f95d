# A Tk window with one focused entry or text widget, for tests that send it keys or pastes.
#   wish tk_text_window.tcl ?-widget entry|text? ?-title TEXT? ?-dump FILE?
# Prints "READY <window id>" (the top-level frame, as window managers and xdotool see it) once the
# widget has the keyboard focus. Commands, one per line on standard input:
#   dump         -> "TEXT <contents as hex of UTF-8>"
#   clear        -> "OK"
#   focus        -> "OK" once the widget has the focus again
#   title <text> -> "OK"
#   wrapper      -> "WRAPPER <window id>" of the wrapper Tk puts around the top level, which
#                   carries WM_PROTOCOLS
#   quit
# With -dump, the contents are also written (UTF-8) to FILE at exit.
set widget entry
set title "Quillora Test Target"
set dump_file ""
foreach {option value} $argv {
  switch -- $option {
    -widget { set widget $value }
    -title { set title $value }
    -dump { set dump_file $value }
  }
}
fconfigure stdout -buffering line -encoding utf-8
fconfigure stdin -buffering line -encoding utf-8

wm title . $title
wm geometry . 400x200+0+0
if {$widget eq "text"} {
  text .w -width 40 -height 8
} else {
  entry .w -width 40
}
pack .w -fill both -expand 1

proc contents {} {
  global widget
  if {$widget eq "text"} { return [.w get 1.0 end-1c] }
  return [.w get]
}

proc save_and_exit {} {
  global dump_file
  if {$dump_file ne ""} {
    set f [open $dump_file w]
    fconfigure $f -encoding utf-8
    puts -nonewline $f [contents]
    close $f
  }
  exit 0
}

set focused 0
bind .w <FocusIn> { set focused 1 }
bind .w <FocusOut> { set focused 0 }

proc take_focus {} {
  global focused
  raise .
  focus -force .w
  if {!$focused} { vwait focused }
  while {!$focused} { vwait focused }
}

proc wrapper {} {
  regexp {Parent window id: (0x[0-9a-f]+)} [exec xwininfo -children -id [winfo id .]] -> id
  return $id
}

proc command {} {
  if {[gets stdin line] < 0} { save_and_exit }
  set word [lindex [split $line " "] 0]
  switch -- $word {
    dump { puts "TEXT [binary encode hex [encoding convertto utf-8 [contents]]]" }
    clear {
      global widget
      if {$widget eq "text"} { .w delete 1.0 end } else { .w delete 0 end }
      puts OK
    }
    focus { take_focus; puts OK }
    title { wm title . [string range $line 6 end]; update idletasks; puts OK }
    wrapper { puts "WRAPPER [wrapper]" }
    quit { save_and_exit }
    default { puts "ERROR unknown command" }
  }
}

update
if {![winfo viewable .w]} { tkwait visibility .w }
take_focus
update
puts "READY [wm frame .]"
fileevent stdin readable command
