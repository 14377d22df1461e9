// The icon set of the page: every icon a view draws comes from here.
export {
  DiscordLogoIcon,
  HouseIcon,
  MinusIcon,
  QuestionIcon,
  SlidersIcon,
  SquareIcon,
  StethoscopeIcon,
  XIcon,
  type Icon,
} from "@phosphor-icons/react";
