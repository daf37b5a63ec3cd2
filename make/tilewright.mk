# tilewright.mk: makes a sprite of every sprite sheet under a folder, one
# tilewright-batch run per folder of sheets, as many folders at once as
# make -j allows. A game's Makefile sets the variables, then includes this
# file (GNU make 4.3 or newer):
#
#   TILEWRIGHT_SHEETS = art                      # a folder, searched recursively
#   TILEWRIGHT_SPRITES = build/sprites           # build/sprites/<path under art>.spr
#   TILEWRIGHT_FRAME_SIZE = 32 32                # every sheet without a size of its own
#   TILEWRIGHT_FRAME_SIZE.units/ = 96 96         # every sheet under art/units, at any depth
#   TILEWRIGHT_FRAME_SIZE.ui/icons.png = 16 8    # one sheet, by its path under art
#   TILEWRIGHT_FRAME_SIZES_FILE = art/frame-sizes  # more sizes, in a file of their own
#   include /usr/share/tilewright/tilewright.mk
#   all: tilewright-sprites
#   clean: tilewright-clean
#
# A sheet's own size wins over its folders', and the deepest folder's over
# those above it; a size in the Makefile wins over the file's for the same
# path. Optional: TILEWRIGHT_PATTERN, the sheets' file names, one glob or
# several (default *.png); TILEWRIGHT_BATCH, the program that writes the
# sprites (default: the tilewright-batch beside TILEWRIGHT when that is set,
# otherwise the one installed beside this file, <prefix>/bin for
# <prefix>/share/tilewright/tilewright.mk); TILEWRIGHT_BATCH_FLAGS, options
# for every batch; TILEWRIGHT_STATE, the folder of the include's records.
# V=1 on make's command line shows the full commands instead of one line
# per folder. docs/make.md is the reference.
#
# It defines the targets tilewright-sprites and tilewright-clean, and the
# variable TILEWRIGHT_SPRITE_FILES, every sprite's path: the includer's
# rules on sprites run after their folders' batches. Its other names start
# with tilewright_. It leaves the includer's default goal, built-in rules
# and special targets as they were. When the includer makes the program,
# TILEWRIGHT_BATCH is its path and every batch waits for it.
#
# A folder's batch runs when one of its sheets is newer than its last
# whole run, when the folder's list of sheets and sizes changed, when one
# of its sprites is missing, and, when TILEWRIGHT_BATCH names a file, when
# the program changed. With -u it rewrites exactly the sprites that are out
# of date: newer sheet, other frame size, missing; all of the folder's when
# the program changed. A failed or interrupted batch leaves every sprite
# whole, and the next make runs that folder again. The sprites of sheets
# that went are removed, with the folders that this leaves empty.
#
# The sprites' folder holds sprites only. The records live in the state
# folder (TILEWRIGHT_STATE, by default the hidden .NAME.tilewright-state
# beside a sprites' folder NAME), in a tree of folders that mirrors the
# sprites' folders, so that any path the file system allows works: in each,
# .sheets, the folder's batch's list; .key, the list in short, which tells
# make whether the list changed; .done, an empty mark of the last whole
# run, whose time alone counts. At its top, .folders names the folders that
# have records and .parents the folders the include made above the
# sprites' and the state's. A list and its key are written in a new folder
# and renamed into place, never written in place.
#
# Reading this file writes nothing: every change to a file or folder is the
# recipe of a rule that the folders' batches wait for, so a make whose goals
# need no sprite changes nothing, nor do make -n and make -q.
#
# A name that make cannot handle (a blank, or one of : ; | % * ? [ \ $)
# stops make before anything runs, with a message that names the file; so
# does a sheet's name that ends in ')' where a sheet's name holds a '(',
# and a glob of TILEWRIGHT_PATTERN that ends in ')', as make reads such
# words as members of an archive.
# Files and folders whose names start with a dot are not searched, and
# folders are never taken as sheets. A link to a folder is followed unless
# its real folder was searched already, or holds one that was: every real
# folder is searched once, by its name without links if it has one, so link
# cycles end. The sheets are taken as files that nothing makes: a rule of
# the includer's for one of them is not used.

# Where this file is, taken before another include can change it.
tilewright_here := $(dir $(lastword $(MAKEFILE_LIST)))
tilewright_goal := $(.DEFAULT_GOAL)

TILEWRIGHT_PATTERN ?= *.png
TILEWRIGHT_BATCH_FLAGS ?=
ifeq ($(origin TILEWRIGHT_BATCH),undefined)
ifeq ($(origin TILEWRIGHT),undefined)
TILEWRIGHT_BATCH := $(abspath $(tilewright_here)../../bin/tilewright-batch)
else
TILEWRIGHT_BATCH = $(if $(findstring /,$(TILEWRIGHT)),$(dir $(TILEWRIGHT)))tilewright-batch
endif
endif

# Grouped targets came with GNU make 4.3, as did the behaviour of $(shell)
# and $(file) that this relies on.
ifeq ($(filter grouped-target,$(.FEATURES)),)
$(error tilewright.mk: GNU make $(MAKE_VERSION) is too old: this needs 4.3 or newer)
endif

# ---------------------------------------------------------------------------
# Helpers. Each has a usage line; names are words without blanks.

tilewright_empty :=
tilewright_space := $(tilewright_empty) $(tilewright_empty)
tilewright_tab := $(tilewright_empty)	$(tilewright_empty)
tilewright_comma := ,
tilewright_hash := \#
define tilewright_newline


endef

# Usage: $(call tilewright_fail,MESSAGE)
# Stops make with "tilewright.mk: MESSAGE".
tilewright_fail = $(error tilewright.mk: $1)

# Usage: $(call tilewright_shellfailed,WHAT), right after a $(shell ...)
# Stops make saying that WHAT failed, when the shell's status was not 0.
tilewright_shellfailed = $(if $(filter 0,$(.SHELLSTATUS)),,$(call tilewright_fail,$1 failed))

# Usage: $(call tilewright_unslash,NAMES)
# NAMES without the slash behind them.
tilewright_unslash = $(patsubst %/,%,$1)

# Usage: $(call tilewright_folder,PATH)
# PATH as make names files: without ./ in front or / behind; "." stays.
tilewright_folder = $(if $(filter ./% %/,$1),$(call tilewright_folder,$(patsubst ./%,%,$(call tilewright_unslash,$1))),$1)

# Usage: $(call tilewright_prefix,FOLDER)
# What file names in FOLDER start with: FOLDER/, nothing for ".".
tilewright_prefix = $(if $(filter .,$1),,$1/)

# Usage: $(call tilewright_parent,PATH)
# The folder above PATH (a file, or a folder with a slash behind), with a
# slash behind; empty for a name at the top.
tilewright_parent = $(patsubst ./,,$(dir $(call tilewright_unslash,$1)))

# Usage: $(call tilewright_chain,FOLDER/)
# FOLDER/ and every folder above it, deepest first, each with a slash
# behind: a/b/ a/.
tilewright_chain = $(if $1,$1 $(call tilewright_chain,$(call tilewright_parent,$1)))

# Usage: $(call tilewright_beside,PATH,SUFFIX)
# The hidden name .NAMESUFFIX beside PATH, whose last name is NAME.
tilewright_beside = $(patsubst ./%,%,$(dir $1).$(notdir $1)$2)

# Usage: $(call tilewright_existing,FOLDERS)
# Those of FOLDERS (without slashes behind) that exist.
tilewright_existing = $(call tilewright_unslash,$(wildcard $(addsuffix /,$1)))

# Usage: $(call tilewright_missing,FOLDERS)
# Those of FOLDERS (without slashes behind) that do not exist.
tilewright_missing = $(filter-out $(call tilewright_existing,$1),$1)

# Usage: $(if $(call tilewright_differ,A,B),...)
# Whether two strings differ, neither of which holds a newline.
tilewright_differ = $(subst $(tilewright_newline)$1$(tilewright_newline),,$(tilewright_newline)$2$(tilewright_newline))

# Usage: $(call tilewright_quote,NAMES)
# Each of NAMES in single quotes, for the shell.
tilewright_quote = $(foreach f,$1,'$(subst ','\'',$f)')

# Usage: $(call tilewright_lines,WORDS)
# WORDS one a line, each | in them a blank: a file's text for $(file).
tilewright_lines = $(subst |,$(tilewright_space),$(subst $(tilewright_space),$(tilewright_newline),$(strip $1)))$(tilewright_newline)

# Usage: $(call tilewright_write,FILE,WORDS)
# Writes WORDS to FILE one a line, as tilewright_lines has them; for no
# words an empty file, as $(file) would write an empty line.
tilewright_write = $(if $(strip $2),$(file >$1,$(call tilewright_lines,$2)),$(file >$1))

# Usage: $(call tilewright_read,FILE)
# FILE's lines as words, each blank in a line a |: tilewright_lines undone.
# make 4.3 does not always drop the newline that ends what $(file <)
# reads: hence the strip.
tilewright_read = $(strip $(subst $(tilewright_space),|,$(file <$1)))

# Usage: $(call tilewright_lastfield,WORDS)
# The last |-separated field of each of WORDS: a list's sprites.
tilewright_lastfield = $(foreach e,$1,$(lastword $(subst |, ,$e)))

# Usage: $(call tilewright_strip09,STRING)
# STRING without its digits: empty for a digit string.
tilewright_strip09 = $(subst 0,,$(subst 1,,$(subst 2,,$(subst 3,,$(subst 4,,$(subst 5,,$(subst 6,,$(subst 7,,$(subst 8,,$(subst 9,,$1))))))))))

# Usage: $(call tilewright_striphex,STRING)
# STRING without its lower-case hex digits.
tilewright_striphex = $(subst a,,$(subst b,,$(subst c,,$(subst d,,$(subst e,,$(subst f,,$(call tilewright_strip09,$1)))))))

# Usage: $(call tilewright_leftovers,FOLDERS)
# The hidden files that a killed tilewright or tilewright-batch left in
# FOLDERS: exactly .NAME.tilewright- and eight hex digits, no other name.
tilewright_leftovers = $(foreach f,$(wildcard $(addsuffix /.?*.tilewright-????????,$1)),$(if $(call tilewright_striphex,$(lastword $(subst .tilewright-, ,$f))),,$f))

# Usage: $(call tilewright_shown,NAME)
# NAME, which make split at its blanks and rejoined with one space each, as
# the programs print it: a tab as \t, a newline as \n, a carriage return as
# \r. make cannot tell which blank it split at, so the shell finds the
# file; this runs only when make is about to stop.
tilewright_shown = $(or $(shell for f in $(subst $(tilewright_space),*,$(call tilewright_quote,$1)); do case $$f in (*[[:space:]]*) printf '%s' "$$f" | sed -z 's/\t/\\t/g; s/\r/\\r/g; s/\n/\\n/g; s/\x0b/\\x0b/g; s/\x0c/\\x0c/g'; break;; esac; done),$1)

# The options make was given as single letters, such as n for make -n.
tilewright_flags := $(firstword -$(MAKEFLAGS))
# make -n, -q and -t change no file of the include's.
tilewright_dryrun := $(strip $(foreach f,n q t,$(findstring $f,$(tilewright_flags))))
# V=1 shows every command; otherwise the include's own are hidden.
tilewright_verbose := $(filter 1,$(V))
tilewright_at := $(if $(tilewright_verbose),,@)

# ---------------------------------------------------------------------------
# Names that make cannot handle.

# Characters that break make's rule lines or its globbing of file names.
# The first test spells out each of tilewright_badchars: a foreach over
# them costs a make with nothing to do a twentieth more.
tilewright_badchars := : ; | % * ? [ \ $$

# Usage: $(call tilewright_checknames,NAMES,KIND)
# Stops make when one of NAMES, which are KINDs (sheet, folder), holds one
# of tilewright_badchars; which name holds which is looked for only when
# one does.
tilewright_checknames = $(if $(or $(findstring :,$1),$(findstring ;,$1),$(findstring |,$1),$(findstring %,$1),$(findstring *,$1),$(findstring ?,$1),$(findstring [,$1),$(findstring \,$1),$(findstring $$,$1)),$(call tilewright_badname,$1,$2))
# Usage: $(call tilewright_badname,NAMES,KIND): stops make naming the first
# character of tilewright_badchars in NAMES, and the name that holds it.
tilewright_badname = $(foreach c,$(tilewright_badchars),$(if $(findstring $c,$1),$(call tilewright_fail,make cannot handle the '$c' in the $2 '$(firstword $(foreach n,$1,$(if $(findstring $c,$n),$n)))')))

# Usage: $(call tilewright_blanks,PREFIX,FOLDERS,SHEETS)
# Stops make when a name in FOLDERS or SHEETS, from $(wildcard PREFIX...),
# held a blank: $(wildcard) gave it as two words or more, and all but the
# first lack PREFIX.
tilewright_blanks = $(if $(filter-out $(subst %,\%,$1)%,$2 $3),$(call tilewright_blank,$1,$2,folder)$(call tilewright_blank,$1,$3,sheet))
# Usage: $(call tilewright_blank,PREFIX,WORDS,KIND): stops make naming the
# first name in WORDS, KINDs, that was split at a blank.
tilewright_blank = $(if $(filter-out $(subst %,\%,$1)%,$2),$(call tilewright_fail,make cannot handle a blank in a $3's name: '$(call tilewright_shown,$(call tilewright_unslash,$(call tilewright_rejoin,$1,$2)))'))
# Usage: $(call tilewright_rejoin,PREFIX,WORDS)
# The first name in WORDS that was split, its words joined by one space.
# A split name keeps a | for each blank until it is the first: | is in no
# name that gets this far.
tilewright_rejoin = $(eval tilewright_name :=)$(eval tilewright_split :=)$(foreach w,$2,$(if $(filter $(subst %,\%,$1)%,$w),$(tilewright_keepsplit)$(eval tilewright_name := $$w),$(eval tilewright_name += $$w)))$(tilewright_keepsplit)$(subst |, ,$(firstword $(tilewright_split)))
tilewright_keepsplit = $(if $(findstring $(tilewright_space),$(tilewright_name)),$(eval tilewright_split += $$(subst $$(tilewright_space),|,$$(tilewright_name))))

# ---------------------------------------------------------------------------
# The settings.

ifeq ($(strip $(TILEWRIGHT_SHEETS)),)
$(call tilewright_fail,set TILEWRIGHT_SHEETS to the folder of the sheets before the include)
endif
ifeq ($(strip $(TILEWRIGHT_SPRITES)),)
$(call tilewright_fail,set TILEWRIGHT_SPRITES to the folder for the sprites before the include)
endif
$(foreach v,TILEWRIGHT_SHEETS TILEWRIGHT_SPRITES TILEWRIGHT_STATE TILEWRIGHT_FRAME_SIZES_FILE,$(if $(word 2,$($v)),$(call tilewright_fail,make cannot handle the blank in $v = $($v))))
# Usage: $(call tilewright_home,PATH)
# PATH with a ~ in front as the shell takes it.
tilewright_home = $(patsubst ~/%,$(HOME)/%,$(patsubst ~,$(HOME),$1))
tilewright_sheetdir := $(call tilewright_folder,$(call tilewright_home,$(strip $(TILEWRIGHT_SHEETS))))
tilewright_spritedir := $(call tilewright_folder,$(call tilewright_home,$(strip $(TILEWRIGHT_SPRITES))))
# The state folder: by default hidden, beside the sprites' folder and named
# after it, so that it is no sprite's and no archive of the sprites' folder
# holds it.
tilewright_statedir := $(call tilewright_folder,$(call tilewright_home,$(or $(strip $(TILEWRIGHT_STATE)),$(if $(filter .,$(tilewright_spritedir)),.tilewright-state,$(call tilewright_beside,$(tilewright_spritedir),.tilewright-state)))))
$(call tilewright_checknames,$(tilewright_sheetdir) $(tilewright_spritedir) $(tilewright_statedir),folder)
ifeq ($(wildcard $(tilewright_sheetdir)/),)
$(call tilewright_fail,TILEWRIGHT_SHEETS = $(TILEWRIGHT_SHEETS) is not a folder)
endif
tilewright_sheetroot := $(call tilewright_prefix,$(tilewright_sheetdir))
tilewright_spriteroot := $(call tilewright_prefix,$(tilewright_spritedir))
tilewright_stateroot := $(tilewright_statedir)/
ifneq ($(filter $(tilewright_spritedir) $(tilewright_spriteroot)%,$(tilewright_statedir))$(filter .,$(tilewright_spritedir)),)
ifeq ($(filter .%,$(patsubst $(tilewright_spriteroot)%,%,$(tilewright_statedir))),)
$(call tilewright_fail,TILEWRIGHT_STATE = $(tilewright_statedir) is inside TILEWRIGHT_SPRITES = $(tilewright_spritedir)$(tilewright_comma) which holds sprites only)
endif
endif

# make reads a word that ends in ')' after a '(' as a member of an archive,
# and a word with a '(' followed, later in the same list, by one that ends
# in ')' as the first of a list of an archive's members: lib(a.o b.o). A
# glob that ends in ')' forms such words in the search of every folder
# whose name holds a '(', where $(wildcard art/a(b)/*.png art/a(b)/*))
# finds no sheet; [)] matches the same names and ends in ']'. The parens
# are spelt as variables, as make counts them in a function's arguments.
tilewright_open := (
tilewright_close := )
tilewright_closedglob := $(firstword $(filter %$(tilewright_close),$(TILEWRIGHT_PATTERN)))
ifneq ($(tilewright_closedglob),)
$(call tilewright_fail,make cannot handle the '$(tilewright_close)' that ends the glob '$(tilewright_closedglob)' in TILEWRIGHT_PATTERN: match it with [$(tilewright_close)])
endif

# ---------------------------------------------------------------------------
# The search. tilewright_find notes the folder whose prefix is $1 and whose
# real path is $2 as searched and, when files in it match a glob, as a
# holder of sheets, in tilewright_found.<prefix>; then the real folders below
# it. A folder below it whose real path is not the folder's real path and
# its name is reached by a link: its prefix and real path, as prefix|path,
# wait in tilewright_links until every real folder is searched. A folder
# whose name matches a glob is searched as a folder, never taken as a sheet.
tilewright_seen :=
tilewright_links :=
tilewright_holders :=
# Usage: $(call tilewright_matches,PREFIX)
# The names in the folder PREFIX that match TILEWRIGHT_PATTERN, once each.
tilewright_matches = $(if $(word 2,$(TILEWRIGHT_PATTERN)),$(sort $(wildcard $(addprefix $1,$(TILEWRIGHT_PATTERN)))),$(wildcard $1$(TILEWRIGHT_PATTERN)))
# Usage: $(call tilewright_find,PREFIX,REALPATH)
tilewright_find = $(eval tilewright_seen += $$2)$(call tilewright_findin,$1,$2,$(wildcard $1*/),$(tilewright_matches))
# Usage: $(call tilewright_findin,PREFIX,REALPATH,FOLDERS,MATCHES), for the
# folder's subfolders and the names in it that match.
tilewright_findin = $(call tilewright_blanks,$1,$3,$4)$(call tilewright_checknames,$(call tilewright_unslash,$3),folder) \
	$(call tilewright_holds,$1,$(if $3,$(filter-out $(call tilewright_unslash,$3),$4),$4))$(foreach d,$3,$(call tilewright_descend,$d,$2/$(notdir $(call tilewright_unslash,$d)),$(call tilewright_real,$d)))
# Usage: $(call tilewright_holds,PREFIX,SHEETS): notes the folder as a
# holder of SHEETS, when there are any.
tilewright_holds = $(if $2,$(eval tilewright_found.$$1 := $$2)$(eval tilewright_holders += $$1))
# Usage: $(call tilewright_real,FOLDER)
# FOLDER's real path as one word that is no pattern: each blank, % and | a ?.
tilewright_real = $(subst |,?,$(subst %,?,$(subst $(tilewright_space),?,$(realpath $1))))
# Usage: $(call tilewright_descend,PREFIX,PATH,REALPATH): searches the
# subfolder now when PATH, its path without links, is its real path, and
# keeps it for later otherwise.
tilewright_descend = $(if $(filter $2,$3),$(call tilewright_find,$1,$3),$(eval tilewright_links += $$1|$$3))
# Then the links, in rounds: those that a round's folders hold wait for
# the next.
tilewright_follow = $(if $(tilewright_links),$(call tilewright_round,$(tilewright_links)))
# Usage: $(call tilewright_round,LINKS): one round of the links waiting.
tilewright_round = $(eval tilewright_links :=)$(foreach l,$1,$(call tilewright_link,$(subst |, ,$l)))$(call tilewright_follow)
# Usage: $(call tilewright_link,PREFIX REALPATH): searches a linked folder
# unless its real folder, or one above it, was searched.
tilewright_link = $(if $(filter $(lastword $1) $(lastword $1)/%,$(tilewright_seen)),,$(call tilewright_find,$(firstword $1),$(lastword $1)))

# Every sheet, by its path under TILEWRIGHT_SHEETS. What is in the sprites'
# or the state folder, when the sheets' folder holds them, is no sheet.
$(call tilewright_find,$(tilewright_sheetdir)/,$(call tilewright_real,$(tilewright_sheetdir)))$(call tilewright_follow)
tilewright_inner := $(if $(tilewright_spriteroot),$(filter $(tilewright_sheetroot)%,$(tilewright_spriteroot) $(tilewright_stateroot)))
ifneq ($(tilewright_inner),)
tilewright_holders := $(filter-out $(addsuffix %,$(patsubst $(tilewright_sheetroot)%,$(tilewright_sheetdir)/%,$(tilewright_inner))),$(tilewright_holders))
endif
tilewright_holders := $(sort $(tilewright_holders))
tilewright_all := $(foreach k,$(tilewright_holders),$(tilewright_found.$k))
$(call tilewright_checknames,$(tilewright_all),sheet)
# A sheet whose name ends in ')' after a '(' is an archive's member to
# make, which finds no rule for it and runs its folder's batch in every
# make. One whose name ends in ')' after another sheet's with a '(' ends an
# archive's list of members that starts there, in the rule that lists every
# sheet, whichever comes first in it. Only a glob such as * or *[)] finds
# such a name, so a make with nothing to do looks for a ')' once and no
# further.
tilewright_closing := $(filter %$(tilewright_close),$(tilewright_all))
ifneq ($(tilewright_closing),)
# Usage: $(call tilewright_opened,NAMES): the first of NAMES with a '('.
tilewright_opened = $(firstword $(foreach n,$1,$(if $(findstring $(tilewright_open),$n),$n)))
ifneq ($(call tilewright_opened,$(tilewright_closing)),)
$(call tilewright_fail,make cannot handle a sheet's name that ends in '$(tilewright_close)' after a '$(tilewright_open)': '$(call tilewright_opened,$(tilewright_closing))')
endif
ifneq ($(call tilewright_opened,$(tilewright_all)),)
$(call tilewright_fail,make cannot handle a sheet's name that ends in '$(tilewright_close)' while another sheet's holds a '$(tilewright_open)': '$(firstword $(tilewright_closing))'$(tilewright_comma) '$(call tilewright_opened,$(tilewright_all))')
endif
endif
# Usage: $(call tilewright_plain,SHEETS)
# SHEETS as make names them: without the ./ of a search of ".".
tilewright_plain = $(if $(tilewright_sheetroot),$1,$(patsubst ./%,%,$1))
tilewright_sheets := $(call tilewright_plain,$(tilewright_all))
# The sheets' paths under TILEWRIGHT_SHEETS, sorted, which few makes need.
tilewright_names = $(sort $(patsubst $(tilewright_sheetdir)/%,%,$(tilewright_all)))
# The folders under TILEWRIGHT_SHEETS that hold a sheet at some depth, each
# with a slash behind.
tilewright_sheetfolders = $(sort $(foreach k,$(tilewright_holders),$(call tilewright_chain,$(patsubst $(tilewright_sheetdir)/%,%,$k))))
ifeq ($(tilewright_holders),)
$(warning tilewright.mk: no sheet matches $(TILEWRIGHT_PATTERN) under $(TILEWRIGHT_SHEETS))
endif

# ---------------------------------------------------------------------------
# Frame sizes: one table, tilewright_sz.<name>, of every sheet (ui/icons.png)
# and folder (ui/, and ./ for the top) that has a size of its own, from the
# variables and then from the frame-size file, whose entries yield to the
# variables' for the same name. Every size is checked, and must name a sheet
# or, with a slash behind, a folder under TILEWRIGHT_SHEETS that holds one.

# Usage: $(call tilewright_named,NAME)
# Whether NAME, a path under TILEWRIGHT_SHEETS (a folder's with a slash
# behind, ./ for the top), names a sheet or a folder that holds one; looked
# up in its folder's sheets or among the folders, not in every sheet.
tilewright_named = $(if $(findstring %,$1),,$(if $(filter ./,$1),$(tilewright_holders),$(if $(filter %/,$1),$(filter $(tilewright_sheetdir)/$1%,$(tilewright_holders)),$(filter $(tilewright_sheetdir)/$1,$(tilewright_found.$(tilewright_sheetdir)/$(call tilewright_parent,$1))))))

# Usage: $(call tilewright_nozeros,DIGITS): DIGITS without leading zeros.
tilewright_nozeros = $(if $(filter 0%,$1),$(if $(filter 0,$1),0,$(call tilewright_nozeros,$(patsubst 0%,%,$1))),$1)
# Usage: $(call tilewright_length,DIGITS): how many digits DIGITS has.
tilewright_length = $(words $(subst 0,0 ,$(subst 1,1 ,$(subst 2,2 ,$(subst 3,3 ,$(subst 4,4 ,$(subst 5,5 ,$(subst 6,6 ,$(subst 7,7 ,$(subst 8,8 ,$(subst 9,9 ,$1)))))))))))
# Usage: $(call tilewright_toolarge,DIGITS)
# Whether the digit string DIGITS, with leading zeros, is above 2147483647.
tilewright_toolarge = $(call tilewright_exceeds,$(call tilewright_nozeros,$1))
# Usage: $(call tilewright_exceeds,DIGITS): whether DIGITS, without leading
# zeros, is above 2147483647.
tilewright_exceeds = $(or $(filter-out 1 2 3 4 5 6 7 8 9 10,$(call tilewright_length,$1)),$(and $(filter 10,$(call tilewright_length,$1)),$(filter-out $1,$(firstword $(sort $1 2147483647)))))
# Usage: $(call tilewright_checksize,SIZE,WHERE)
# Stops make unless SIZE, set in WHERE, is two digit strings, each at most
# 2147483647.
tilewright_checksize = $(if $(filter-out 2,$(words $1)),$(call tilewright_fail,$2 is "$1": give a frame width and a frame height)) \
	$(foreach v,$1,$(if $(call tilewright_strip09,$v),$(call tilewright_fail,$2 is "$1": the frame size $v is not a digit string))) \
	$(foreach v,$1,$(if $(call tilewright_toolarge,$v),$(call tilewright_fail,$2 is "$1": the frame size $v is above 2147483647)))

# Usage: $(call tilewright_set,NAME)
# Whether NAME, a sheet or a folder, has a size of its own.
tilewright_set = $(filter-out undefined,$(origin tilewright_sz.$1))
tilewright_sized := $(patsubst TILEWRIGHT_FRAME_SIZE.%,%,$(filter TILEWRIGHT_FRAME_SIZE.%,$(.VARIABLES)))
$(foreach n,$(tilewright_sized),$(call tilewright_checksize,$(TILEWRIGHT_FRAME_SIZE.$n),TILEWRIGHT_FRAME_SIZE.$n)$(eval tilewright_sz.$$n := $$(strip $$(TILEWRIGHT_FRAME_SIZE.$$n))))
tilewright_nothing := $(firstword $(foreach n,$(tilewright_sized),$(if $(call tilewright_named,$n),,$n)))
ifneq ($(tilewright_nothing),)
$(call tilewright_fail,TILEWRIGHT_FRAME_SIZE.$(tilewright_nothing) names no sheet or folder under $(TILEWRIGHT_SHEETS)$(if $(filter $(tilewright_nothing)/,$(tilewright_sheetfolders)), (a folder's ends in a slash: TILEWRIGHT_FRAME_SIZE.$(tilewright_nothing)/)))
endif
ifneq ($(strip $(TILEWRIGHT_FRAME_SIZE)),)
$(call tilewright_checksize,$(TILEWRIGHT_FRAME_SIZE),TILEWRIGHT_FRAME_SIZE)
endif

# The frame-size file: an entry a line, the path (relative to the file's own
# folder, a folder's with a slash behind), then the frame width and height,
# separated by blanks; # starts a comment. Each line becomes a word: its
# blanks |, a ~ in front, so that an empty line is a word too and a word's
# place is its line's number.
ifneq ($(strip $(TILEWRIGHT_FRAME_SIZES_FILE)),)
tilewright_sizefile := $(call tilewright_home,$(strip $(TILEWRIGHT_FRAME_SIZES_FILE)))
ifeq ($(wildcard $(tilewright_sizefile)),)
$(call tilewright_fail,TILEWRIGHT_FRAME_SIZES_FILE = $(tilewright_sizefile) is no file)
endif
tilewright_sizefolder := $(dir $(tilewright_sizefile))
tilewright_sheetabs := $(abspath $(tilewright_sheetdir))
tilewright_sizelines := $(subst $(tilewright_newline), ~,~$(subst $(tilewright_space),|,$(subst $(tilewright_tab),|,$(file <$(tilewright_sizefile)))))
# Usage: $(call tilewright_sizeerror,LINE,MESSAGE)
tilewright_sizeerror = $(error $(tilewright_sizefile):$1: $2)
# Usage: $(call tilewright_sizeline,LINE,FIELDS)
# Checks the line numbered LINE, whose fields, comment dropped, are FIELDS:
# the path's words, the width, the height; and enters its size in the table.
tilewright_sizeline = $(if $2,$(if $(word 3,$2),$(call tilewright_sizeentry,$1,$(wordlist 1,$(words $(wordlist 3,$(words $2),$2)),$2),$(word $(words $(wordlist 2,$(words $2),$2)),$2),$(lastword $2)),$(call tilewright_sizeerror,$1,give a path$(tilewright_comma) a frame width and a frame height)))
# Usage: $(call tilewright_sizeentry,LINE,PATH,WIDTH,HEIGHT)
tilewright_sizeentry = $(call tilewright_sizevalue,$1,width,$3)$(call tilewright_sizevalue,$1,height,$4)$(if $(word 2,$2),$(call tilewright_nosheet,$1,$2),$(call tilewright_sizepath,$1,$2,$(call tilewright_sheetname,$(if $(filter /%,$2),$2,$(tilewright_sizefolder)$2),$(if $(filter %/,$2),/)),$3 $4))
# Usage: $(call tilewright_sizevalue,LINE,width|height,VALUE)
tilewright_sizevalue = $(if $(call tilewright_strip09,$3),$(call tilewright_sizeerror,$1,frame $2 '$3' is not a number),$(if $(call tilewright_toolarge,$3),$(call tilewright_sizeerror,$1,frame $2 '$3' is out of range (largest is 2147483647))))
# Usage: $(call tilewright_sheetname,PATH,SLASH)
# PATH's name under TILEWRIGHT_SHEETS (./ for the folder itself), with a
# slash behind when SLASH is not empty; empty when it is not under it.
tilewright_sheetname = $(if $(filter $(tilewright_sheetabs),$(abspath $1)),$(if $2,./),$(if $(filter $(tilewright_sheetabs)/%,$(abspath $1)),$(patsubst $(tilewright_sheetabs)/%,%,$(abspath $1))$2))
# Usage: $(call tilewright_sizepath,LINE,PATH,NAME,SIZE)
# Enters SIZE for NAME, the sheet or folder that PATH names, unless the
# Makefile set one; stops make when NAME is none or a line before set it.
tilewright_sizepath = $(if $(call tilewright_named,$3),$(if $(filter $3,$(tilewright_fromfile)),$(call tilewright_sizeerror,$1,'$2' has a size on an earlier line),$(eval tilewright_fromfile += $$3)$(if $(call tilewright_set,$3),,$(eval tilewright_sz.$$3 := $$4)$(eval tilewright_sized += $$3))),$(call tilewright_nosheet,$1,$2))
# Usage: $(call tilewright_nosheet,LINE,PATH): stops make: PATH names nothing.
tilewright_nosheet = $(call tilewright_sizeerror,$1,'$2' names no $(if $(filter %/,$2),folder of sheets,sheet) under $(TILEWRIGHT_SHEETS))
tilewright_fromfile :=
tilewright_lineno :=
$(foreach l,$(tilewright_sizelines),$(eval tilewright_lineno += x)$(call tilewright_sizeline,$(words $(tilewright_lineno)),$(strip $(subst |, ,$(patsubst ~%,%,$(firstword $(subst $(tilewright_hash), $(tilewright_hash),$l)))))))
endif

# Usage: $(call tilewright_dirsize,FOLDER)
# The size of the sheets in FOLDER (its path under TILEWRIGHT_SHEETS with
# a slash behind, empty for the top) that have none of their own: the
# folder's, or that of the folder above it, or the default.
tilewright_dirsize = $(strip $(if $1,$(if $(call tilewright_set,$1),$(tilewright_sz.$1),$(call tilewright_dirsize,$(call tilewright_parent,$1))),$(or $(tilewright_sz../),$(TILEWRIGHT_FRAME_SIZE))))
# Whether any sheet has a size of its own: only then is each looked at.
tilewright_ownsizes := $(filter-out %/,$(tilewright_sized))

# ---------------------------------------------------------------------------
# The folders. Each that holds sheets, by its prefix k (art/ui/), gets:
#   tilewright_rel.k     its path under TILEWRIGHT_SHEETS (ui/, or empty)
#   tilewright_outdir.k  the sprites' folder (build/sprites/ui/)
#   tilewright_record.k  its records' folder in the state folder, with a
#                        slash behind: .sheets, .key and .done in it
#   tilewright_size.k    the size of its sheets that have none of their own
# and tilewright_holder.<its mark> and tilewright_holder.<its sprites'
# folder> are k. Its sheets, its sprites and its key, the folder's frame
# sizes and sheets in short (the folder's size unless every sheet has its
# own, those, the sheets), come from functions of k, as most makes need
# none of them.
define tilewright_describe
tilewright_rel.$$k := $$(patsubst $$(tilewright_sheetdir)/%,%,$$k)
tilewright_outdir.$$k := $$(or $$(tilewright_spriteroot)$$(tilewright_rel.$$k),./)
tilewright_record.$$k := $$(tilewright_stateroot)$$(tilewright_rel.$$k)
tilewright_holder.$$(tilewright_record.$$k).done := $$k
tilewright_holder.$$(tilewright_outdir.$$k) := $$k
tilewright_size.$$k := $$(call tilewright_dirsize,$$(tilewright_rel.$$k))
endef
# Usage: $(call tilewright_entries,NAMES,SIZE)
# A batch's list, one W|H|sheet|sprite word for each of the NAMES (paths
# under TILEWRIGHT_SHEETS), SIZE (W|H) for those without a size of their own.
tilewright_entries = $(if $(tilewright_ownsizes),$(foreach n,$1,$(if $(call tilewright_set,$n),$(subst $(tilewright_space),|,$(tilewright_sz.$n)),$2)|$(tilewright_sheetroot)$n|$(tilewright_spriteroot)$n.spr),$(join $(addprefix $2|$(tilewright_sheetroot),$1),$(patsubst %,|$(tilewright_spriteroot)%.spr,$1)))
# Usage: $(call tilewright_sprites,k)
tilewright_sprites = $(patsubst $(tilewright_sheetdir)/%,$(tilewright_spriteroot)%.spr,$(tilewright_found.$1))
# Usage: $(call tilewright_key,k)
tilewright_key = $(strip $(if $(filter $(words $(tilewright_found.$1)),$(words $(tilewright_own.$(or $(tilewright_rel.$1),./)))),,$(tilewright_size.$1)) $(tilewright_own.$(or $(tilewright_rel.$1),./)) $(tilewright_found.$1))
# Usage: $(call tilewright_list,k)
tilewright_list = $(strip $(call tilewright_entries,$(patsubst $(tilewright_sheetdir)/%,%,$(tilewright_found.$1)),$(subst $(tilewright_space),|,$(tilewright_size.$1))))
# The sheets' own sizes, by folder.
$(foreach n,$(tilewright_ownsizes),$(eval tilewright_own.$$(dir $$n) := $$(tilewright_own.$$(dir $$n)) $$n=$$(subst $$(tilewright_space),|,$$(tilewright_sz.$$n))))
$(foreach k,$(tilewright_holders),$(eval $(tilewright_describe)))
tilewright_unsized := $(firstword $(foreach k,$(tilewright_holders),$(if $(tilewright_size.$k),,$(foreach n,$(patsubst $(tilewright_sheetdir)/%,%,$(tilewright_found.$k)),$(if $(call tilewright_set,$n),,$n)))))
ifneq ($(tilewright_unsized),)
$(call tilewright_fail,the sheet $(tilewright_sheetroot)$(tilewright_unsized) has no frame size: set TILEWRIGHT_FRAME_SIZE$(tilewright_comma) TILEWRIGHT_FRAME_SIZE.$(tilewright_unsized) or one for a folder it is in)
endif

# Every sprite, made once, when it is first needed.
tilewright_sprite_files = $(or $(tilewright_spritelist),$(eval tilewright_spritelist := $$(addprefix $$(tilewright_spriteroot),$$(addsuffix .spr,$$(tilewright_names))))$(tilewright_spritelist))

# ---------------------------------------------------------------------------
# What the last make left, read and never written here: each folder's key,
# against today's; the lists of the folders whose key changed or whose list
# is missing; the folders that went, with all their sprites; the sprites
# that have no sheet any more.
tilewright_relnames := $(foreach k,$(tilewright_holders),$(or $(tilewright_rel.$k),./))
tilewright_oldrels := $(strip $(file <$(tilewright_stateroot).folders))
tilewright_went := $(if $(call tilewright_differ,$(tilewright_oldrels),$(tilewright_relnames)),$(filter-out $(tilewright_relnames),$(tilewright_oldrels)))
# Usage: $(call tilewright_recordof,REL)
# The records' folder of the folder REL (ui/, or ./ for the top).
tilewright_recordof = $(tilewright_stateroot)$(patsubst ./,,$1)
tilewright_wentlists := $(wildcard $(addsuffix .sheets,$(foreach r,$(tilewright_went),$(call tilewright_recordof,$r))))
tilewright_lists := $(foreach k,$(tilewright_holders),$(tilewright_record.$k).sheets)
tilewright_marks := $(wildcard $(foreach k,$(tilewright_holders),$(tilewright_record.$k).done))
tilewright_haslist := $(wildcard $(tilewright_lists))
tilewright_changed := $(sort $(foreach k,$(tilewright_holders),$(if $(call tilewright_differ,$(strip $(file <$(tilewright_record.$k).key)),$(call tilewright_key,$k)),$k)) \
	$(foreach l,$(filter-out $(tilewright_haslist),$(tilewright_lists)),$(tilewright_holder.$(l:.sheets=.done))))
$(foreach k,$(tilewright_changed),$(eval tilewright_new.$$k := $$(call tilewright_list,$$k))$(eval tilewright_old.$$k := $$(call tilewright_read,$$(tilewright_record.$$k).sheets)))
tilewright_wentfrom := $(foreach l,$(tilewright_wentlists),$(call tilewright_read,$l))

# The records of older versions of this file, once: version 1.2's two files
# in the sprites' folder (remove this after version 1.5), and version 1.3's
# folder .tilewright in it (remove this after version 1.6), only if it holds
# nothing but that version's kinds of record. Their sprites count as the
# lists' sprites, and 1.3's parents as the parents the include made.
tilewright_v12 := $(wildcard $(tilewright_spriteroot).tilewright-sizes $(tilewright_spriteroot).tilewright-gone)
tilewright_v12from = $(addprefix $(tilewright_spriteroot),$(addsuffix .spr,$(foreach e,$(file <$(tilewright_spriteroot).tilewright-sizes),$(firstword $(subst :, ,$e))))) $(file <$(tilewright_spriteroot).tilewright-gone)
tilewright_v13 := $(wildcard $(tilewright_spriteroot).tilewright/)
ifneq ($(tilewright_v13),)
tilewright_v13files := $(filter-out %/. %/..,$(wildcard $(tilewright_v13)* $(tilewright_v13).*))
ifneq ($(filter-out %.sheets %.key %.done $(tilewright_v13)parents $(tilewright_v13)new.%,$(tilewright_v13files)),)
tilewright_v13 :=
endif
endif
tilewright_v13from = $(call tilewright_lastfield,$(foreach l,$(filter %.sheets,$(tilewright_v13files)),$(call tilewright_read,$l)))
tilewright_v13parents = $(if $(tilewright_v13),$(file <$(tilewright_v13)parents))

tilewright_stale := $(if $(tilewright_wentfrom)$(tilewright_changed)$(tilewright_v12)$(tilewright_v13),$(strip $(filter-out $(tilewright_sprite_files),$(call tilewright_lastfield,$(tilewright_wentfrom) $(foreach k,$(tilewright_changed),$(filter-out $(tilewright_new.$k),$(tilewright_old.$k)))) $(if $(tilewright_v12),$(tilewright_v12from)) $(if $(tilewright_v13),$(tilewright_v13from)))))
# The folders of the sprites that go, with those above them up to the
# sprites' folder; the records' folders of the folders that went, likewise.
# Usage: $(call tilewright_spritefolders,SPRITES)
# The folders of SPRITES and those above them, up to but without the
# sprites' folder, sorted, without slashes behind.
tilewright_spritefolders = $(sort $(call tilewright_unslash,$(addprefix $(tilewright_spriteroot),$(call tilewright_chain,$(filter-out ./,$(sort $(patsubst $(tilewright_spriteroot)%,%,$(dir $1))))))))
tilewright_emptied := $(sort $(call tilewright_spritefolders,$(tilewright_stale)) $(call tilewright_unslash,$(addprefix $(tilewright_stateroot),$(call tilewright_chain,$(filter-out ./,$(tilewright_went))))))

# The folders to make: the sprites', their records', and the parents of the
# sprites' and the state folder, which tilewright-clean removes again.
tilewright_outdirs := $(call tilewright_unslash,$(foreach k,$(tilewright_holders),$(tilewright_outdir.$k)))
tilewright_missingout := $(call tilewright_missing,$(tilewright_outdirs))
tilewright_newstate := $(call tilewright_missing,$(tilewright_statedir))
tilewright_missingrecord := $(if $(tilewright_newstate),$(call tilewright_unslash,$(filter-out $(tilewright_stateroot),$(foreach k,$(tilewright_holders),$(tilewright_record.$k)))),$(call tilewright_missing,$(call tilewright_unslash,$(filter-out $(tilewright_stateroot),$(foreach k,$(tilewright_holders),$(tilewright_record.$k))))))
# The topmost missing folder on the way to the state folder, when that is
# missing, and the hidden name it is made under.
tilewright_top := $(if $(tilewright_newstate),$(lastword $(call tilewright_missing,$(call tilewright_unslash,$(call tilewright_chain,$(tilewright_stateroot))))))
tilewright_topnew := $(if $(tilewright_top),$(call tilewright_beside,$(tilewright_top),.tilewright-new.))
# Usage: $(call tilewright_missingparents,FOLDER): the folders above FOLDER
# that are missing.
tilewright_missingparents = $(call tilewright_missing,$(call tilewright_unslash,$(call tilewright_chain,$(call tilewright_parent,$1/))))
tilewright_parents := $(sort $(if $(call tilewright_missing,$(tilewright_spritedir)),$(call tilewright_missingparents,$(tilewright_spritedir))) $(if $(tilewright_newstate),$(call tilewright_missingparents,$(tilewright_statedir))) $(tilewright_v13parents))

# The folders whose batch must run and whose sprites are looked at again
# after it: a list that changed, no mark of a whole run, a missing folder,
# a missing sprite. Each sprite folder is read once, for the last.
# Usage: $(call tilewright_gone,k): the sheets of the folder k whose
# sprites are missing; reads the sprites' folder once.
tilewright_gone = $(filter-out $(patsubst $(tilewright_outdir.$1)%.spr,$1%,$(wildcard $(tilewright_outdir.$1)*.spr)),$(tilewright_found.$1))
tilewright_redo := $(sort $(tilewright_changed) $(foreach m,$(filter-out $(tilewright_marks),$(foreach k,$(tilewright_holders),$(tilewright_record.$k).done)),$(tilewright_holder.$m)) $(foreach d,$(tilewright_missingout),$(tilewright_holder.$d/)))
tilewright_redo += $(foreach k,$(filter-out $(tilewright_redo),$(tilewright_holders)),$(if $(call tilewright_gone,$k),$k))
$(foreach k,$(tilewright_redo),$(eval tilewright_redo.$$k := tilewright_force))

# ---------------------------------------------------------------------------
# The writes, all in the recipes of three rules that every batch waits for,
# each defined only when it has something to do: a make with nothing to do
# has none and starts no process. make -n, -q and -t get none. Their lists
# of names go through files, $w/... in their commands: a command line of
# thousands of names could be too long.
#
# When the state folder is missing, tilewright_statefolder makes it whole
# under a hidden name beside the topmost folder that is missing: its
# records' folders, .parents, and the sprites' folders that lie under that
# folder too; tilewright_prepare's expansion writes the lists, keys and
# .folders into it, where nothing can read them yet, and its commands
# rename it into place. So a make stopped at any point leaves either no
# folder, or a hidden one that make clean removes, or a state folder that
# names what the include made. mktemp makes the hidden folder new, so
# nothing that another user put there is followed and two makes never share
# one; the make whose rename comes second finds the state folder there and
# goes on.
#
# When the state folder is there, a new folder in it holds the lists of
# names, and the lists, keys and records that changed, each renamed into
# place by tilewright_prepare's commands, so that a batch of another make
# never reads half of one; tilewright_folders makes the records' folders
# that are missing first.
#
# tilewright_prepare's commands first remove the sprites that went, the
# hidden files that killed runs left beside them, the marks of the folders
# whose list changed and the records of the folders that went, then the
# folders this left empty; last, they make the sprites' folders that are
# still missing, once the state folder names the parents this makes. A make
# stopped between two steps leaves the folders whose mark went to do, and
# the next make does the rest.
tilewright_newfolders := $(call tilewright_differ,$(tilewright_oldrels),$(tilewright_relnames))
tilewright_towrite := $(strip $(tilewright_changed)$(tilewright_stale)$(tilewright_went)$(tilewright_parents)$(tilewright_missingout)$(tilewright_missingrecord)$(tilewright_newstate)$(tilewright_v12)$(tilewright_v13)$(tilewright_newfolders))
ifneq ($(tilewright_towrite),)
ifeq ($(tilewright_dryrun),)
tilewright_waits := tilewright_prepare
.PHONY: tilewright_prepare tilewright_folders tilewright_statefolder
# Usage: $(call tilewright_xargs,FILE,COMMAND) in a recipe
# COMMAND on the lines of $w/FILE, as many at a time as fit.
tilewright_xargs = xargs -r -d '\n' $2 <"$$w/$1" &&
# Usage: $(call tilewright_numbered,WORDS)
# Sets tilewright_slot.<word> to each word's place in WORDS.
tilewright_numbered = $(eval tilewright_count :=)$(foreach w,$1,$(eval tilewright_count += x)$(eval tilewright_slot.$$w := $$(words $$(tilewright_count))))
tilewright_remove := $(strip $(tilewright_stale) $(call tilewright_leftovers,$(tilewright_emptied)) \
	$(if $(tilewright_newstate),,$(foreach k,$(tilewright_changed),$(tilewright_record.$k).done)) \
	$(foreach r,$(tilewright_went),$(addprefix $(call tilewright_recordof,$r),.sheets .key .done)) $(tilewright_v12))
ifneq ($(tilewright_newstate),)
# Where the state folder's records are until it is renamed into place, and
# the sprites' folders made in the hidden folder when they lie under it.
tilewright_hidden = $(tilewright_hiddentop)$(patsubst $(tilewright_top)%,%,$(tilewright_stateroot))
# Usage: $(call tilewright_unpublished,PATHS)
# PATHS under the topmost missing folder, in the hidden one instead.
tilewright_unpublished = $(patsubst $(tilewright_top)/%,$(tilewright_hiddentop)/%,$1)
tilewright_outinside := $(filter $(tilewright_top)/%,$(tilewright_missingout))
tilewright_outafter := $(filter-out $(tilewright_outinside),$(tilewright_missingout))
tilewright_statefiles = $(eval tilewright_hiddentop := $(shell mktemp -d $(call tilewright_quote,$(tilewright_topnew)XXXXXX)))$(call tilewright_shellfailed,mktemp -d) \
	$(call tilewright_write,$(tilewright_hiddentop)/.mkdirs,$(call tilewright_unpublished,$(tilewright_stateroot) $(tilewright_missingrecord) $(tilewright_outinside)))
tilewright_statefolder:
	$(tilewright_statefiles)$(tilewright_at)w='$(tilewright_hiddentop)' && chmod "$$(umask -S)" "$$w" && \
	$(call tilewright_xargs,.mkdirs,mkdir -p --) rm -f -- "$$w/.mkdirs" && \
	$(if $(tilewright_parents),printf '%s\n' $(call tilewright_quote,$(tilewright_parents)),:) >'$(tilewright_hidden).parents'
tilewright_prepare: | tilewright_statefolder
# The lists of names, when there are any, go to a new folder of the
# temporary files.
tilewright_work = $(if $(tilewright_remove)$(tilewright_emptied)$(tilewright_outafter),$(or $(tilewright_worktmp),$(eval tilewright_worktmp := $(shell mktemp -d))$(call tilewright_shellfailed,mktemp -d)$(tilewright_worktmp)))
tilewright_writerecords = $(foreach k,$(tilewright_changed),$(call tilewright_write,$(call tilewright_unpublished,$(tilewright_record.$k)).sheets,$(tilewright_new.$k))$(file >$(call tilewright_unpublished,$(tilewright_record.$k)).key,$(call tilewright_key,$k))) \
	$(call tilewright_write,$(tilewright_hidden).folders,$(tilewright_relnames))
tilewright_publish = { mv -T -- '$(tilewright_hiddentop)' '$(tilewright_top)' 2>/dev/null || { test -d '$(tilewright_stateroot)' && rm -rf -- '$(tilewright_hiddentop)'; } || \
	mv -T -- '$(tilewright_hiddentop)' '$(tilewright_top)'; } &&
else
tilewright_outafter := $(tilewright_missingout)
# The new folder in the state folder, with a subfolder numbered for each
# list that changed: the new records, and the lists of names.
tilewright_work = $(or $(tilewright_worktmp),$(eval tilewright_worktmp := $(shell t=$$(mktemp -d $(call tilewright_quote,$(tilewright_stateroot).new.XXXXXX)) && cd "$$t" && $(if $(tilewright_changed),mkdir -- $$(seq $(words $(tilewright_changed))) &&) pwd))$(call tilewright_shellfailed,making a folder in $(tilewright_stateroot))$(call tilewright_numbered,$(tilewright_changed))$(tilewright_worktmp))
ifneq ($(tilewright_missingrecord),)
tilewright_folders:
	$(call tilewright_write,$(tilewright_work)/folders,$(tilewright_missingrecord))$(tilewright_at)w='$(tilewright_work)' && $(call tilewright_xargs,folders,mkdir -p --) :
tilewright_prepare: | tilewright_folders
endif
tilewright_writerecords = $(foreach k,$(tilewright_changed),$(call tilewright_write,$(tilewright_work)/$(tilewright_slot.$k)/.sheets,$(tilewright_new.$k))$(file >$(tilewright_work)/$(tilewright_slot.$k)/.key,$(call tilewright_key,$k))) \
	$(call tilewright_write,$(tilewright_work)/moves,$(foreach k,$(tilewright_changed),$(tilewright_record.$k) $(tilewright_work)/$(tilewright_slot.$k)/.sheets $(tilewright_work)/$(tilewright_slot.$k)/.key)) \
	$(call tilewright_write,$(tilewright_work)/.folders,$(tilewright_relnames)) \
	$(call tilewright_write,$(tilewright_work)/.parents,$(sort $(file <$(tilewright_stateroot).parents) $(tilewright_parents)))
tilewright_publish = $(if $(tilewright_changed),$(call tilewright_xargs,moves,-n 3 -P 8 mv -f -t)) \
	mv -f -t '$(tilewright_stateroot)' -- "$$w/.folders" "$$w/.parents" &&
endif
tilewright_preparefiles = $(tilewright_writerecords) \
	$(if $(tilewright_remove),$(call tilewright_write,$(tilewright_work)/remove,$(tilewright_remove))) \
	$(if $(tilewright_emptied),$(call tilewright_write,$(tilewright_work)/emptied,$(tilewright_emptied))) \
	$(if $(tilewright_outafter),$(call tilewright_write,$(tilewright_work)/outdirs,$(tilewright_outafter)))
tilewright_prepare:
	$(tilewright_preparefiles)$(tilewright_at)w='$(tilewright_work)' && \
	$(if $(tilewright_remove),$(call tilewright_xargs,remove,rm -f --)) \
	$(if $(tilewright_v13),rm -rf -- '$(tilewright_v13)' &&) \
	$(if $(tilewright_emptied),{ LC_ALL=C sort -ru "$$w/emptied" | xargs -r -d '\n' rmdir --ignore-fail-on-non-empty --; } &&) \
	$(tilewright_publish) \
	$(if $(tilewright_outafter),$(call tilewright_xargs,outdirs,mkdir -p --)) \
	$(if $(tilewright_work),rm -rf -- "$$w",:)
endif
endif

# ---------------------------------------------------------------------------
# The rules. tilewright-sprites is the folders' marks: a folder's batch
# runs when its mark is older than one of its sheets, its list or the
# program, or when the folder is to redo (tilewright_force). So a make with
# nothing to do looks at the sheets and the marks, and at no sprite: a
# missing one was found by reading its folder.
#
# The sprites have rules for the includer's rules on them. A sprite waits
# for its folder's batch, then is looked at again when its sheet or the
# program is newer than it was, or when its folder is to redo: a batch with
# -u leaves a sprite alone that is older than a sheet that changed beside
# it, so a sprite is not compared with its mark. A sprite that is still
# missing after its batch, as one that is no sheet's, is an error. Reading
# rules for thousands of sprites would make a make with nothing to do two
# fifths slower, so they are made the first time a makefile reads
# TILEWRIGHT_SPRITE_FILES (not in a recipe, where $@ is set, as a recipe
# can make no rule), and a pattern rule that costs nothing until a sprite is
# named stands for them otherwise: its sprites wait for every batch. A
# missing sprite's folder is to redo, which names the folder's sprites as
# targets: make never takes one for an intermediate file to remove.
#
# The program is a prerequisite of every batch when TILEWRIGHT_BATCH names
# a file: then a rule of the includer's that makes it runs first.
tilewright_tool := $(if $(findstring /,$(TILEWRIGHT_BATCH)),$(TILEWRIGHT_BATCH),$(wildcard $(TILEWRIGHT_BATCH)))
tilewright_silent := $(findstring s,$(tilewright_flags))
.PHONY: tilewright-sprites tilewright-clean tilewright_force
tilewright-sprites: $(foreach k,$(tilewright_holders),$(tilewright_record.$k).done) $(if $(tilewright_waits),| $(tilewright_waits))
tilewright_force:

# The sheets are files that nothing makes: an empty recipe spares make its
# search of the built-in rules for each of them. So do the lists, which
# are written before any batch runs.
$(tilewright_sheets): ;
define tilewright_rules
$$(tilewright_record.$$k).sheets: ;
$$(tilewright_record.$$k).done: $$(call tilewright_plain,$$(tilewright_found.$$k)) $$(tilewright_record.$$k).sheets $$(tilewright_tool) $$(tilewright_redo.$$k) $$(if $$(tilewright_waits),| $$(tilewright_waits))
endef
$(foreach k,$(tilewright_holders),$(eval $(tilewright_rules)))
tilewright_missed = $(if $(wildcard $@),,$(call tilewright_fail,no sheet under $(TILEWRIGHT_SHEETS) makes $@))
$(tilewright_spriteroot)%.spr: $(tilewright_sheetroot)% $(tilewright_tool) | tilewright-sprites
	$(tilewright_missed)
define tilewright_spriterule
$$(call tilewright_sprites,$$k): $$(tilewright_spriteroot)%.spr: $$(tilewright_sheetroot)% $$(tilewright_tool) | $$(tilewright_record.$$k).done
	$$(tilewright_missed)
endef
tilewright_spriterules = $(if $@$(tilewright_ruled),,$(eval tilewright_ruled := 1)$(foreach k,$(tilewright_holders),$(eval $(tilewright_spriterule))))
TILEWRIGHT_SPRITE_FILES = $(tilewright_spriterules)$(tilewright_sprite_files)
$(foreach k,$(tilewright_redo),$(call tilewright_sprites,$k)): tilewright_force

# Usage: $(call tilewright_show,WORD,WHAT) in front of a recipe's command
# A line per folder, as the kernel's build prints one per file, unless
# V=1 or make -s.
tilewright_show = $(if $(tilewright_verbose),,@$(if $(tilewright_silent),,printf '  %-7s %s\n' $1 $(call tilewright_quote,$2) && ))
# -u unless the program changed since the folder's last whole run.
tilewright_update = $(if $(and $(wildcard $@),$(filter $(tilewright_tool),$?)),,-u )
$(foreach k,$(tilewright_holders),$(tilewright_record.$k).done):
	$(call tilewright_show,SPRITE,$(tilewright_outdir.$(tilewright_holder.$@)))$(TILEWRIGHT_BATCH) $(if $(strip $(TILEWRIGHT_BATCH_FLAGS)),$(strip $(TILEWRIGHT_BATCH_FLAGS)) )$(tilewright_update)--from=$(call tilewright_quote,$(@:.done=.sheets)) && : >$(call tilewright_quote,$@)

# ---------------------------------------------------------------------------
# tilewright-clean removes every sprite of today's sheets and of every list
# in the records, those of folders that went and of older versions' records
# included; the hidden files that killed runs left beside them; every record
# and what a stopped make left in the state folder; then every folder this
# leaves empty, deepest first: the sprites' folders, the sprites' own
# folder, the records' folders, the state folder, and the parents of those
# that the include made. The lists of names go through files in a new
# folder: a command line of thousands of names could be too long.
tilewright_allrels = $(sort $(tilewright_relnames) $(tilewright_oldrels))
tilewright_allouts = $(sort $(tilewright_sprite_files) $(call tilewright_lastfield,$(foreach r,$(tilewright_allrels),$(call tilewright_read,$(call tilewright_recordof,$r).sheets))) $(if $(tilewright_v12),$(tilewright_v12from)) $(if $(tilewright_v13),$(tilewright_v13from)))
tilewright_alldirs = $(call tilewright_spritefolders,$(tilewright_allouts))
tilewright_allrecords = $(foreach r,$(tilewright_allrels),$(addprefix $(call tilewright_recordof,$r),.sheets .key .done)) $(addprefix $(tilewright_stateroot),.folders .parents)
tilewright_allfolders = $(call tilewright_existing,$(tilewright_alldirs) $(if $(tilewright_spriteroot),$(tilewright_spritedir)) \
	$(call tilewright_unslash,$(addprefix $(tilewright_stateroot),$(call tilewright_chain,$(filter-out ./,$(tilewright_allrels))))) $(tilewright_statedir) \
	$(file <$(tilewright_stateroot).parents) $(tilewright_v13parents))
# Under make -n, -q and -t it writes no file, and its commands only show.
tilewright_cleanlists = $(if $(tilewright_dryrun),,$(eval tilewright_cleantmp := $(shell mktemp -d))$(call tilewright_shellfailed,mktemp -d) \
	$(call tilewright_write,$(tilewright_cleantmp)/files,$(tilewright_allouts) $(call tilewright_leftovers,$(tilewright_alldirs) $(tilewright_spritedir)) $(tilewright_allrecords) $(tilewright_v12)) \
	$(call tilewright_write,$(tilewright_cleantmp)/folders,$(tilewright_allfolders)))
tilewright-clean:
	$(tilewright_cleanlists)$(call tilewright_show,CLEAN,$(tilewright_spritedir))t='$(tilewright_cleantmp)' && \
	xargs -r -d '\n' rm -f -- <"$$t/files" && \
	rm -rf -- $(tilewright_stateroot).new.?????? $(if $(tilewright_v13),'$(tilewright_v13)') $(if $(tilewright_topnew),$(call tilewright_quote,$(tilewright_topnew))??????) && \
	{ LC_ALL=C sort -ru "$$t/folders" | xargs -r -d '\n' rmdir --ignore-fail-on-non-empty --; } && \
	rm -rf -- "$$t"

.DEFAULT_GOAL := $(tilewright_goal)
